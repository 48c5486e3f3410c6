#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>

#include "alert/v1alpha1/alert.pb.h"
#include "alert/v1alpha1/notify.pb.h"
#include "alert/v1alpha1/silence.pb.h"
#include "lumarch/v1alpha1/lumarch.pb.h"
#include "platform/rpc/unary.h"

namespace lumarch::io::api::lumarch::v1alpha1 {

// Client of the observability service's Alert service. Each operation makes
// one unary call under "/lumarch.io.api.lumarch.v1alpha1.Alert/<operation>"
// with the caller's context (deadline, metadata and call settings come from
// it) and returns the new response or the call's error unchanged. No
// validator runs on the request or on the response.
class AlertClient {
 public:
  template <class T>
  using Result = oskel::rpc::Result<T>;
  using ClientContext = grpc::ClientContext;

  virtual ~AlertClient() = default;

  virtual Result<alert::v1alpha1::ListGroupsResponse> ListGroups(ClientContext* ctx, const alert::v1alpha1::ListGroupsRequest& in) = 0;
  virtual Result<alert::v1alpha1::Group> CreateGroup(ClientContext* ctx, const alert::v1alpha1::CreateGroupRequest& in) = 0;
  virtual Result<alert::v1alpha1::Group> GetGroup(ClientContext* ctx, const alert::v1alpha1::ID& in) = 0;
  virtual Result<alert::v1alpha1::Group> UpdateGroup(ClientContext* ctx, const alert::v1alpha1::UpdateGroupRequest& in) = 0;
  virtual Result<empty> DeleteGroup(ClientContext* ctx, const alert::v1alpha1::ID& in) = 0;
  virtual Result<alert::v1alpha1::ListRulesResponse> ListGroupRules(ClientContext* ctx, const alert::v1alpha1::ListGroupRulesRequest& in) = 0;
  virtual Result<alert::v1alpha1::Rule> AddGroupRule(ClientContext* ctx, const alert::v1alpha1::AddGroupRuleRequest& in) = 0;
  virtual Result<alert::v1alpha1::Rule> GetGroupRule(ClientContext* ctx, const alert::v1alpha1::GroupRule& in) = 0;
  virtual Result<empty> DeleteGroupRule(ClientContext* ctx, const alert::v1alpha1::GroupRule& in) = 0;
  virtual Result<alert::v1alpha1::Rule> UpdateGroupRule(ClientContext* ctx, const alert::v1alpha1::UpdateRuleRequest& in) = 0;
  virtual Result<alert::v1alpha1::ListAlertsResponse> ListAlerts(ClientContext* ctx, const alert::v1alpha1::ListAlertsRequest& in) = 0;
  virtual Result<alert::v1alpha1::CountAlertResponse> CountAlert(ClientContext* ctx, const alert::v1alpha1::CountAlertRequest& in) = 0;
  virtual Result<empty> AlertHook(ClientContext* ctx, const alert::v1alpha1::AMHookRequest& in) = 0;
  virtual Result<alert::v1alpha1::AlertHistoryRetentionPeriod> GetAlertHistoryRetentionPeriod(ClientContext* ctx, const empty& in) = 0;
  virtual Result<empty> UpdateAlertHistoryRetentionPeriod(ClientContext* ctx, const alert::v1alpha1::AlertHistoryRetentionPeriod& in) = 0;
  virtual Result<alert::v1alpha1::CleanAlertHistoryResponse> CleanAlertHistory(ClientContext* ctx, const empty& in) = 0;
  virtual Result<alert::v1alpha1::ListReceiverResponse> ListReceivers(ClientContext* ctx, const alert::v1alpha1::ListReceiversRequest& in) = 0;
  virtual Result<alert::v1alpha1::ReceiverDataResponse> GetReceiver(ClientContext* ctx, const alert::v1alpha1::GetReceiversRequest& in) = 0;
  virtual Result<empty> TestReceiver(ClientContext* ctx, const alert::v1alpha1::Receiver& in) = 0;
  virtual Result<alert::v1alpha1::ReceiverDataResponse> CreateReceiver(ClientContext* ctx, const alert::v1alpha1::Receiver& in) = 0;
  virtual Result<alert::v1alpha1::ReceiverDataResponse> UpdateReceiver(ClientContext* ctx, const alert::v1alpha1::Receiver& in) = 0;
  virtual Result<alert::v1alpha1::ReceiverDataResponse> DeleteReceiver(ClientContext* ctx, const alert::v1alpha1::DeleteReceiversRequest& in) = 0;
  virtual Result<alert::v1alpha1::ListTemplatesResponse> ListTemplates(ClientContext* ctx, const alert::v1alpha1::ListTemplatesRequest& in) = 0;
  virtual Result<alert::v1alpha1::Template> GetTemplate(ClientContext* ctx, const alert::v1alpha1::TemplateName& in) = 0;
  virtual Result<alert::v1alpha1::Template> CreateTemplate(ClientContext* ctx, const alert::v1alpha1::CreateTemplateRequest& in) = 0;
  virtual Result<alert::v1alpha1::Template> UpdateTemplate(ClientContext* ctx, const alert::v1alpha1::CreateTemplateRequest& in) = 0;
  virtual Result<empty> DeleteTemplate(ClientContext* ctx, const alert::v1alpha1::TemplateName& in) = 0;
  virtual Result<alert::v1alpha1::ListSilencesResponse> ListSilences(ClientContext* ctx, const alert::v1alpha1::ListSilencesRequest& in) = 0;
  virtual Result<alert::v1alpha1::Silence> GetSilence(ClientContext* ctx, const alert::v1alpha1::ID& in) = 0;
  virtual Result<alert::v1alpha1::Silence> CreateSilence(ClientContext* ctx, const alert::v1alpha1::CreateSilenceRequest& in) = 0;
  virtual Result<alert::v1alpha1::PreviewSilenceResponse> PreviewSilence(ClientContext* ctx, const alert::v1alpha1::PreviewSilenceRequest& in) = 0;
  virtual Result<alert::v1alpha1::Silence> UpdateSilence(ClientContext* ctx, const alert::v1alpha1::UpdateSilenceRequest& in) = 0;
  virtual Result<empty> DeleteSilence(ClientContext* ctx, const alert::v1alpha1::ID& in) = 0;
};

// Makes an AlertClient over a connection the caller has dialled and keeps
// open; it neither checks, configures nor closes it.
std::unique_ptr<AlertClient> NewAlertClient(std::shared_ptr<grpc::ChannelInterface> cc);

}  // namespace lumarch::io::api::lumarch::v1alpha1
