#pragma once

// Client of the observability service's Alert service: one operation a method
// of the service, in its order, each one unary call of
// "/lumarch.io.api.lumarch.v1alpha1.Alert/<operation>" (the shape of
// platform/rpc/client.h). No validator runs on the request or on the response.

#include <grpcpp/channel.h>

#include <memory>

#include "alert/v1alpha1/alert.pb.h"
#include "alert/v1alpha1/notify.pb.h"
#include "alert/v1alpha1/silence.pb.h"
#include "lumarch/v1alpha1/lumarch.pb.h"
#include "platform/rpc/client.h"

// X(Method, Request, Response) for each method of Alert, in the service's
// order (33 methods). Names as seen from
// ::lumarch::io::api::lumarch::v1alpha1.
#define LUMARCH_ALERT_METHODS(X) \
  X(ListGroups, alert::v1alpha1::ListGroupsRequest, alert::v1alpha1::ListGroupsResponse) \
  X(CreateGroup, alert::v1alpha1::CreateGroupRequest, alert::v1alpha1::Group) \
  X(GetGroup, alert::v1alpha1::ID, alert::v1alpha1::Group) \
  X(UpdateGroup, alert::v1alpha1::UpdateGroupRequest, alert::v1alpha1::Group) \
  X(DeleteGroup, alert::v1alpha1::ID, empty) \
  X(ListGroupRules, alert::v1alpha1::ListGroupRulesRequest, alert::v1alpha1::ListRulesResponse) \
  X(AddGroupRule, alert::v1alpha1::AddGroupRuleRequest, alert::v1alpha1::Rule) \
  X(GetGroupRule, alert::v1alpha1::GroupRule, alert::v1alpha1::Rule) \
  X(DeleteGroupRule, alert::v1alpha1::GroupRule, empty) \
  X(UpdateGroupRule, alert::v1alpha1::UpdateRuleRequest, alert::v1alpha1::Rule) \
  X(ListAlerts, alert::v1alpha1::ListAlertsRequest, alert::v1alpha1::ListAlertsResponse) \
  X(CountAlert, alert::v1alpha1::CountAlertRequest, alert::v1alpha1::CountAlertResponse) \
  X(AlertHook, alert::v1alpha1::AMHookRequest, empty) \
  X(GetAlertHistoryRetentionPeriod, empty, alert::v1alpha1::AlertHistoryRetentionPeriod) \
  X(UpdateAlertHistoryRetentionPeriod, alert::v1alpha1::AlertHistoryRetentionPeriod, empty) \
  X(CleanAlertHistory, empty, alert::v1alpha1::CleanAlertHistoryResponse) \
  X(ListReceivers, alert::v1alpha1::ListReceiversRequest, alert::v1alpha1::ListReceiverResponse) \
  X(GetReceiver, alert::v1alpha1::GetReceiversRequest, alert::v1alpha1::ReceiverDataResponse) \
  X(TestReceiver, alert::v1alpha1::Receiver, empty) \
  X(CreateReceiver, alert::v1alpha1::Receiver, alert::v1alpha1::ReceiverDataResponse) \
  X(UpdateReceiver, alert::v1alpha1::Receiver, alert::v1alpha1::ReceiverDataResponse) \
  X(DeleteReceiver, alert::v1alpha1::DeleteReceiversRequest, alert::v1alpha1::ReceiverDataResponse) \
  X(ListTemplates, alert::v1alpha1::ListTemplatesRequest, alert::v1alpha1::ListTemplatesResponse) \
  X(GetTemplate, alert::v1alpha1::TemplateName, alert::v1alpha1::Template) \
  X(CreateTemplate, alert::v1alpha1::CreateTemplateRequest, alert::v1alpha1::Template) \
  X(UpdateTemplate, alert::v1alpha1::CreateTemplateRequest, alert::v1alpha1::Template) \
  X(DeleteTemplate, alert::v1alpha1::TemplateName, empty) \
  X(ListSilences, alert::v1alpha1::ListSilencesRequest, alert::v1alpha1::ListSilencesResponse) \
  X(GetSilence, alert::v1alpha1::ID, alert::v1alpha1::Silence) \
  X(CreateSilence, alert::v1alpha1::CreateSilenceRequest, alert::v1alpha1::Silence) \
  X(PreviewSilence, alert::v1alpha1::PreviewSilenceRequest, alert::v1alpha1::PreviewSilenceResponse) \
  X(UpdateSilence, alert::v1alpha1::UpdateSilenceRequest, alert::v1alpha1::Silence) \
  X(DeleteSilence, alert::v1alpha1::ID, empty)

namespace lumarch::io::api::lumarch::v1alpha1 {

class AlertClient {
 public:
  virtual ~AlertClient() = default;
  LUMARCH_ALERT_METHODS(OSKEL_RPC_CLIENT_OPERATION)
};

// Makes an AlertClient over a connection the caller has dialled and keeps
// open; it neither checks, configures nor closes it.
std::unique_ptr<AlertClient> NewAlertClient(std::shared_ptr<grpc::ChannelInterface> cc);

}  // namespace lumarch::io::api::lumarch::v1alpha1
