/*
 * Stands in for the Alert gRPC service in tests by routing its methods to scripts instead of real
 * logic. A test sets the behaviour on a member of `script`, a client call then reaches the method
 * of the same name, and what was received can be read back from that same member. A method that
 * was given no script answers OK with an empty message. The scripts share one registry, so they
 * can be reset, delayed or released together. The fake has to outlive the server it is added to.
 */
#pragma once

#include "lumarch/v1alpha1/lumarch.grpc.pb.h"
#include "test/fakes/sibling/sibling_fake.h"

namespace oskel::fakes {

// Fake of the observability service's Alert service.
class FakeLumarchAlert final : public lumarch::io::api::lumarch::v1alpha1::Alert::Service, public SiblingFake {
  using Empty = lumarch::io::api::lumarch::v1alpha1::empty;
  // Private, yet usable inside Scripts, because a nested class has the access rights of a member.
  template <class Req, class Resp>
  using S = UnaryScript<Req, Resp>;

 public:
  // The ScriptRegistry base is constructed before the members, so `this` already refers to a live
  // registry when the member initialisers pass it on.
  struct Scripts : ScriptRegistry {
// The messages live in the alert package, while the service and Empty live in the lumarch package,
// which is why Empty is written without the macro. OSKEL_A(Rule) becomes
// lumarch::io::api::alert::v1alpha1::Rule.
#define OSKEL_A(T) lumarch::io::api::alert::v1alpha1::T
    S<OSKEL_A(ListGroupsRequest), OSKEL_A(ListGroupsResponse)> ListGroups{this};
    S<OSKEL_A(CreateGroupRequest), OSKEL_A(Group)> CreateGroup{this};
    S<OSKEL_A(ID), OSKEL_A(Group)> GetGroup{this};
    S<OSKEL_A(UpdateGroupRequest), OSKEL_A(Group)> UpdateGroup{this};
    S<OSKEL_A(ID), Empty> DeleteGroup{this};
    S<OSKEL_A(ListGroupRulesRequest), OSKEL_A(ListRulesResponse)> ListGroupRules{this};
    S<OSKEL_A(AddGroupRuleRequest), OSKEL_A(Rule)> AddGroupRule{this};
    // A GroupRule is the lookup key here and in DeleteGroupRule; the rule itself comes back as a
    // Rule.
    S<OSKEL_A(GroupRule), OSKEL_A(Rule)> GetGroupRule{this};
    S<OSKEL_A(GroupRule), Empty> DeleteGroupRule{this};
    S<OSKEL_A(UpdateRuleRequest), OSKEL_A(Rule)> UpdateGroupRule{this};
    S<OSKEL_A(ListAlertsRequest), OSKEL_A(ListAlertsResponse)> ListAlerts{this};
    S<OSKEL_A(CountAlertRequest), OSKEL_A(CountAlertResponse)> CountAlert{this};
    S<OSKEL_A(AMHookRequest), Empty> AlertHook{this};
    // Empty stands in the request position here, so a kept request carries no fields to check.
    S<Empty, OSKEL_A(AlertHistoryRetentionPeriod)> GetAlertHistoryRetentionPeriod{this};
    S<OSKEL_A(AlertHistoryRetentionPeriod), Empty> UpdateAlertHistoryRetentionPeriod{this};
    S<Empty, OSKEL_A(CleanAlertHistoryResponse)> CleanAlertHistory{this};
    S<OSKEL_A(ListReceiversRequest), OSKEL_A(ListReceiverResponse)> ListReceivers{this};
    S<OSKEL_A(GetReceiversRequest), OSKEL_A(ReceiverDataResponse)> GetReceiver{this};
    // Takes the same Receiver message as create and update, but answers Empty instead of a
    // ReceiverDataResponse.
    S<OSKEL_A(Receiver), Empty> TestReceiver{this};
    S<OSKEL_A(Receiver), OSKEL_A(ReceiverDataResponse)> CreateReceiver{this};
    S<OSKEL_A(Receiver), OSKEL_A(ReceiverDataResponse)> UpdateReceiver{this};
    S<OSKEL_A(DeleteReceiversRequest), OSKEL_A(ReceiverDataResponse)> DeleteReceiver{this};
    S<OSKEL_A(ListTemplatesRequest), OSKEL_A(ListTemplatesResponse)> ListTemplates{this};
    S<OSKEL_A(TemplateName), OSKEL_A(Template)> GetTemplate{this};
    S<OSKEL_A(CreateTemplateRequest), OSKEL_A(Template)> CreateTemplate{this};
    // Updating a template reuses the create request, unlike groups, rules and silences, which have
    // update requests of their own.
    S<OSKEL_A(CreateTemplateRequest), OSKEL_A(Template)> UpdateTemplate{this};
    S<OSKEL_A(TemplateName), Empty> DeleteTemplate{this};
    S<OSKEL_A(ListSilencesRequest), OSKEL_A(ListSilencesResponse)> ListSilences{this};
    S<OSKEL_A(ID), OSKEL_A(Silence)> GetSilence{this};
    S<OSKEL_A(CreateSilenceRequest), OSKEL_A(Silence)> CreateSilence{this};
    S<OSKEL_A(PreviewSilenceRequest), OSKEL_A(PreviewSilenceResponse)> PreviewSilence{this};
    S<OSKEL_A(UpdateSilenceRequest), OSKEL_A(Silence)> UpdateSilence{this};
    S<OSKEL_A(ID), Empty> DeleteSilence{this};
  };

  // Public so that tests can script a method and inspect its calls directly. Handlers use it while
  // a call runs, so the server must stop before this member is destroyed.
  Scripts script;

  // The fake is itself the generated service, so the pointer stays valid just as long as the fake
  // does.
  grpc::Service* GrpcService() override { return this; }
  // Hands out the base part of `script`; ResetAll, DelayAll and the like therefore act on this
  // service's scripts and not on those of another fake.
  ScriptRegistry& Registry() override { return script; }

  // The types on these lines must match both the script of the same name above and the generated
  // method. A method without a line here would fall back to the generated base, which answers
  // UNIMPLEMENTED.
  OSKEL_FAKE_UNARY(ListGroups, OSKEL_A(ListGroupsRequest), OSKEL_A(ListGroupsResponse))
  OSKEL_FAKE_UNARY(CreateGroup, OSKEL_A(CreateGroupRequest), OSKEL_A(Group))
  OSKEL_FAKE_UNARY(GetGroup, OSKEL_A(ID), OSKEL_A(Group))
  OSKEL_FAKE_UNARY(UpdateGroup, OSKEL_A(UpdateGroupRequest), OSKEL_A(Group))
  OSKEL_FAKE_UNARY(DeleteGroup, OSKEL_A(ID), Empty)
  OSKEL_FAKE_UNARY(ListGroupRules, OSKEL_A(ListGroupRulesRequest), OSKEL_A(ListRulesResponse))
  OSKEL_FAKE_UNARY(AddGroupRule, OSKEL_A(AddGroupRuleRequest), OSKEL_A(Rule))
  OSKEL_FAKE_UNARY(GetGroupRule, OSKEL_A(GroupRule), OSKEL_A(Rule))
  OSKEL_FAKE_UNARY(DeleteGroupRule, OSKEL_A(GroupRule), Empty)
  OSKEL_FAKE_UNARY(UpdateGroupRule, OSKEL_A(UpdateRuleRequest), OSKEL_A(Rule))
  OSKEL_FAKE_UNARY(ListAlerts, OSKEL_A(ListAlertsRequest), OSKEL_A(ListAlertsResponse))
  OSKEL_FAKE_UNARY(CountAlert, OSKEL_A(CountAlertRequest), OSKEL_A(CountAlertResponse))
  OSKEL_FAKE_UNARY(AlertHook, OSKEL_A(AMHookRequest), Empty)
  OSKEL_FAKE_UNARY(GetAlertHistoryRetentionPeriod, Empty, OSKEL_A(AlertHistoryRetentionPeriod))
  OSKEL_FAKE_UNARY(UpdateAlertHistoryRetentionPeriod, OSKEL_A(AlertHistoryRetentionPeriod), Empty)
  OSKEL_FAKE_UNARY(CleanAlertHistory, Empty, OSKEL_A(CleanAlertHistoryResponse))
  OSKEL_FAKE_UNARY(ListReceivers, OSKEL_A(ListReceiversRequest), OSKEL_A(ListReceiverResponse))
  OSKEL_FAKE_UNARY(GetReceiver, OSKEL_A(GetReceiversRequest), OSKEL_A(ReceiverDataResponse))
  OSKEL_FAKE_UNARY(TestReceiver, OSKEL_A(Receiver), Empty)
  OSKEL_FAKE_UNARY(CreateReceiver, OSKEL_A(Receiver), OSKEL_A(ReceiverDataResponse))
  OSKEL_FAKE_UNARY(UpdateReceiver, OSKEL_A(Receiver), OSKEL_A(ReceiverDataResponse))
  OSKEL_FAKE_UNARY(DeleteReceiver, OSKEL_A(DeleteReceiversRequest), OSKEL_A(ReceiverDataResponse))
  OSKEL_FAKE_UNARY(ListTemplates, OSKEL_A(ListTemplatesRequest), OSKEL_A(ListTemplatesResponse))
  OSKEL_FAKE_UNARY(GetTemplate, OSKEL_A(TemplateName), OSKEL_A(Template))
  OSKEL_FAKE_UNARY(CreateTemplate, OSKEL_A(CreateTemplateRequest), OSKEL_A(Template))
  OSKEL_FAKE_UNARY(UpdateTemplate, OSKEL_A(CreateTemplateRequest), OSKEL_A(Template))
  OSKEL_FAKE_UNARY(DeleteTemplate, OSKEL_A(TemplateName), Empty)
  OSKEL_FAKE_UNARY(ListSilences, OSKEL_A(ListSilencesRequest), OSKEL_A(ListSilencesResponse))
  OSKEL_FAKE_UNARY(GetSilence, OSKEL_A(ID), OSKEL_A(Silence))
  OSKEL_FAKE_UNARY(CreateSilence, OSKEL_A(CreateSilenceRequest), OSKEL_A(Silence))
  OSKEL_FAKE_UNARY(PreviewSilence, OSKEL_A(PreviewSilenceRequest), OSKEL_A(PreviewSilenceResponse))
  OSKEL_FAKE_UNARY(UpdateSilence, OSKEL_A(UpdateSilenceRequest), OSKEL_A(Silence))
  OSKEL_FAKE_UNARY(DeleteSilence, OSKEL_A(ID), Empty)
#undef OSKEL_A
};

}  // namespace oskel::fakes
