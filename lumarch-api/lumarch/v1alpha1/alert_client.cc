#include "lumarch-api/lumarch/v1alpha1/alert_client.h"

#include <utility>

#include "lumarch/v1alpha1/lumarch.grpc.pb.h"

namespace lumarch::io::api::lumarch::v1alpha1 {
namespace {

namespace av1 = ::lumarch::io::api::alert::v1alpha1;

// One forwarding operation: a fresh response, one unary call, the response or
// the call's error.
#define OSKEL_ALERT_CALL(Method, Req, Resp)                                                 \
  Result<Resp> Method(ClientContext* ctx, const Req& in) override {                         \
    return oskel::rpc::CallUnary<Resp>([&](Resp* out) { return stub_->Method(ctx, in, out); }); \
  }

class alertClient final : public AlertClient {
 public:
  explicit alertClient(std::shared_ptr<grpc::ChannelInterface> cc) : cc_(std::move(cc)), stub_(Alert::NewStub(cc_)) {}

  OSKEL_ALERT_CALL(ListGroups, av1::ListGroupsRequest, av1::ListGroupsResponse)
  OSKEL_ALERT_CALL(CreateGroup, av1::CreateGroupRequest, av1::Group)
  OSKEL_ALERT_CALL(GetGroup, av1::ID, av1::Group)
  OSKEL_ALERT_CALL(UpdateGroup, av1::UpdateGroupRequest, av1::Group)
  OSKEL_ALERT_CALL(DeleteGroup, av1::ID, empty)
  OSKEL_ALERT_CALL(ListGroupRules, av1::ListGroupRulesRequest, av1::ListRulesResponse)
  OSKEL_ALERT_CALL(AddGroupRule, av1::AddGroupRuleRequest, av1::Rule)
  OSKEL_ALERT_CALL(GetGroupRule, av1::GroupRule, av1::Rule)
  OSKEL_ALERT_CALL(DeleteGroupRule, av1::GroupRule, empty)
  OSKEL_ALERT_CALL(UpdateGroupRule, av1::UpdateRuleRequest, av1::Rule)
  OSKEL_ALERT_CALL(ListAlerts, av1::ListAlertsRequest, av1::ListAlertsResponse)
  OSKEL_ALERT_CALL(CountAlert, av1::CountAlertRequest, av1::CountAlertResponse)
  OSKEL_ALERT_CALL(AlertHook, av1::AMHookRequest, empty)
  OSKEL_ALERT_CALL(GetAlertHistoryRetentionPeriod, empty, av1::AlertHistoryRetentionPeriod)
  OSKEL_ALERT_CALL(UpdateAlertHistoryRetentionPeriod, av1::AlertHistoryRetentionPeriod, empty)
  OSKEL_ALERT_CALL(CleanAlertHistory, empty, av1::CleanAlertHistoryResponse)
  OSKEL_ALERT_CALL(ListReceivers, av1::ListReceiversRequest, av1::ListReceiverResponse)
  OSKEL_ALERT_CALL(GetReceiver, av1::GetReceiversRequest, av1::ReceiverDataResponse)
  OSKEL_ALERT_CALL(TestReceiver, av1::Receiver, empty)
  OSKEL_ALERT_CALL(CreateReceiver, av1::Receiver, av1::ReceiverDataResponse)
  OSKEL_ALERT_CALL(UpdateReceiver, av1::Receiver, av1::ReceiverDataResponse)
  OSKEL_ALERT_CALL(DeleteReceiver, av1::DeleteReceiversRequest, av1::ReceiverDataResponse)
  OSKEL_ALERT_CALL(ListTemplates, av1::ListTemplatesRequest, av1::ListTemplatesResponse)
  OSKEL_ALERT_CALL(GetTemplate, av1::TemplateName, av1::Template)
  OSKEL_ALERT_CALL(CreateTemplate, av1::CreateTemplateRequest, av1::Template)
  OSKEL_ALERT_CALL(UpdateTemplate, av1::CreateTemplateRequest, av1::Template)
  OSKEL_ALERT_CALL(DeleteTemplate, av1::TemplateName, empty)
  OSKEL_ALERT_CALL(ListSilences, av1::ListSilencesRequest, av1::ListSilencesResponse)
  OSKEL_ALERT_CALL(GetSilence, av1::ID, av1::Silence)
  OSKEL_ALERT_CALL(CreateSilence, av1::CreateSilenceRequest, av1::Silence)
  OSKEL_ALERT_CALL(PreviewSilence, av1::PreviewSilenceRequest, av1::PreviewSilenceResponse)
  OSKEL_ALERT_CALL(UpdateSilence, av1::UpdateSilenceRequest, av1::Silence)
  OSKEL_ALERT_CALL(DeleteSilence, av1::ID, empty)

 private:
  std::shared_ptr<grpc::ChannelInterface> cc_;
  std::unique_ptr<Alert::Stub> stub_;
};

#undef OSKEL_ALERT_CALL

}  // namespace

std::unique_ptr<AlertClient> NewAlertClient(std::shared_ptr<grpc::ChannelInterface> cc) {
  return std::make_unique<alertClient>(std::move(cc));
}

}  // namespace lumarch::io::api::lumarch::v1alpha1
