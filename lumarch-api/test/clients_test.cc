// The Alert and Metric clients, every operation, against the in-process fake
// of the observability service over real gRPC on loopback: each operation
// sends the caller's request under its own method name with the caller's
// metadata, and returns the reply, or the call's error and no response. Then
// the calls the collector makes, with the fields it sends and reads.

#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumarch-api/lumarch/v1alpha1/alert_client.h"
#include "lumarch-api/lumarch/v1alpha1/metric_client.h"
#include "test/fakes/sibling/lumarch_clients_fixture.h"
#include "test/fakes/sibling/lumarch_server_fake.h"
#include "test/support/hex.h"

namespace {

namespace lv1 = lumarch::io::api::lumarch::v1alpha1;
using oskel::fakes::UnaryScript;
using oskel::testing::Hex;

// Marks a message of any type, fields or none, with a number of its own that
// travels as an unknown field and comes back unchanged.
template <class M>
M Tagged(int tag) {
  // The tag is written as field 4242 with varint wire type, so the key is 4242 * 8 = 33936 and
  // Tagged(1) serialises to 90 89 02 01. These bytes don't depend on M as long as no declared
  // field is set, so a request or reply of one type can be compared with a Tagged message of
  // another.
  M m;
  // An unknown varint is written even when it is zero, so Tagged(0) is four bytes long and not an
  // empty message. A negative tag would be sign-extended by the cast.
  m.GetReflection()->MutableUnknownFields(&m)->AddVarint(4242, static_cast<uint64_t>(tag));
  return m;
}

// One operation of a client and the fake method behind it.
struct Op {
  std::string method;  // full gRPC method name
  // The std::function members hide the request and response types, which lets operations with
  // different messages share one vector.
  std::function<void(int)> reply;                     // script: answer with Tagged(n)
  std::function<void(grpc::Status)> fail;             // script: fail with this status
  // Calls with Tagged(n) and metadata x-op: <method>; returns the call's
  // status and the response's bytes ("" and false when there is none).
  std::function<grpc::Status(int, std::string*, bool*)> call;
  std::function<std::string()> last_request;          // bytes the fake received last
  std::function<std::string()> last_op_metadata;      // its x-op metadata
};

// Req and Resp are deduced from both the member pointer and the script, so pairing a client method
// with a script of other message types does not compile. The callables keep the raw client and
// script pointers, so an Op must not be used after the client or the fake is gone.
template <class C, class Req, class Resp>
Op MakeOp(const std::string& service, const std::string& name, C* client,
          oskel::rpc::Result<Resp> (C::*op)(grpc::ClientContext*, const Req&), UnaryScript<Req, Resp>* script) {
  Op o;
  // gRPC paths have the form /package.Service/Method: "Alert" and "ListGroups" give
  // /lumarch.io.api.lumarch.v1alpha1.Alert/ListGroups.
  o.method = "/lumarch.io.api.lumarch.v1alpha1." + service + "/" + name;
  o.reply = [script](int n) { script->Reply(Tagged<Resp>(n)); };
  o.fail = [script](grpc::Status s) { script->Fail(std::move(s)); };
  // The method name is copied into the lambda, because a reference to the local o would dangle
  // once MakeOp returns.
  o.call = [client, op, method = o.method](int n, std::string* bytes, bool* present) {
    // A ClientContext serves a single call, so each invocation builds its own.
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-op", method);
    const Req in = Tagged<Req>(n);
    // An empty reply and no reply both leave bytes as "", so present is what tells them apart.
    auto res = (client->*op)(&ctx, in);
    *present = res.response() != nullptr;
    *bytes = *present ? res.response()->SerializeAsString() : "";
    return res.status();
  };
  o.last_request = [script] { return script->LastRequest().SerializeAsString(); };
  // Reads the metadata of the latest call only. It gives "" both when no call has been recorded
  // and when the latest one carried no x-op; the emptiness check has to come first because back()
  // on an empty vector is undefined.
  o.last_op_metadata = [script] {
    auto md = script->Metadata();
    if (md.empty()) return std::string();
    auto it = md.back().find("x-op");
    return it == md.back().end() ? std::string() : it->second;
  };
  return o;
}

// Holds one Op per client operation, so each test below can loop over the whole set instead of
// naming the methods again.
class LumarchClients : public oskel::fakes::LumarchClientsFixture {
 protected:
  // The base SetUp runs before the client pointers are taken. The ops keep those pointers for the
  // whole test, so alerts_ and metrics_ must not be replaced afterwards.
  void SetUp() override {
    LumarchClientsFixture::SetUp();
    auto& a = fake_.alert.script;
    auto& m = fake_.metric.script;
    auto* ac = alerts_.get();
    auto* mc = metrics_.get();
    using A = lv1::AlertClient;
    using M = lv1::MetricClient;
// One token supplies the method name string, the client member and the script member, so the three
// cannot drift apart. The macros rely on the local names ac, mc, a, m, A and M.
#define OSKEL_ALERT_OP(Name) ops_.push_back(MakeOp("Alert", #Name, ac, &A::Name, &a.Name))
#define OSKEL_METRIC_OP(Name) ops_.push_back(MakeOp("Metric", #Name, mc, &M::Name, &m.Name))
    OSKEL_ALERT_OP(ListGroups);
    OSKEL_ALERT_OP(CreateGroup);
    OSKEL_ALERT_OP(GetGroup);
    OSKEL_ALERT_OP(UpdateGroup);
    OSKEL_ALERT_OP(DeleteGroup);
    OSKEL_ALERT_OP(ListGroupRules);
    OSKEL_ALERT_OP(AddGroupRule);
    OSKEL_ALERT_OP(GetGroupRule);
    OSKEL_ALERT_OP(DeleteGroupRule);
    OSKEL_ALERT_OP(UpdateGroupRule);
    OSKEL_ALERT_OP(ListAlerts);
    OSKEL_ALERT_OP(CountAlert);
    OSKEL_ALERT_OP(AlertHook);
    OSKEL_ALERT_OP(GetAlertHistoryRetentionPeriod);
    OSKEL_ALERT_OP(UpdateAlertHistoryRetentionPeriod);
    OSKEL_ALERT_OP(CleanAlertHistory);
    OSKEL_ALERT_OP(ListReceivers);
    OSKEL_ALERT_OP(GetReceiver);
    OSKEL_ALERT_OP(TestReceiver);
    OSKEL_ALERT_OP(CreateReceiver);
    OSKEL_ALERT_OP(UpdateReceiver);
    OSKEL_ALERT_OP(DeleteReceiver);
    OSKEL_ALERT_OP(ListTemplates);
    OSKEL_ALERT_OP(GetTemplate);
    OSKEL_ALERT_OP(CreateTemplate);
    OSKEL_ALERT_OP(UpdateTemplate);
    OSKEL_ALERT_OP(DeleteTemplate);
    OSKEL_ALERT_OP(ListSilences);
    OSKEL_ALERT_OP(GetSilence);
    OSKEL_ALERT_OP(CreateSilence);
    OSKEL_ALERT_OP(PreviewSilence);
    OSKEL_ALERT_OP(UpdateSilence);
    OSKEL_ALERT_OP(DeleteSilence);
    OSKEL_METRIC_OP(QueryMetric);
    OSKEL_METRIC_OP(QueryRangeMetric);
    OSKEL_METRIC_OP(BatchQueryMetric);
    OSKEL_METRIC_OP(BatchQueryRangeMetric);
#undef OSKEL_ALERT_OP
#undef OSKEL_METRIC_OP
  }

  // A position in this vector also selects the tags and the error code used for that operation in
  // the tests.
  std::vector<Op> ops_;
};

TEST_F(LumarchClients, EveryOperationSendsItsRequestUnderItsOwnNameAndReturnsTheReply) {
  // There are 33 Alert and 4 Metric entries. Without this count, a dropped registration would just
  // shorten the loop and still pass; a new operation needs both an entry and a higher number here.
  ASSERT_EQ(ops_.size(), 37u);
  std::vector<std::string> want;
  for (size_t i = 0; i < ops_.size(); ++i) {
    const auto& op = ops_[i];
    SCOPED_TRACE(op.method);
    // Requests carry tags 1 to 37 and replies 1001 to 1037. The ranges do not overlap, so an
    // echoed request or a reply left from another operation cannot match.
    const int n = static_cast<int>(i) + 1;
    op.reply(1000 + n);
    std::string bytes;
    bool present = false;
    const grpc::Status s = op.call(n, &bytes, &present);
    ASSERT_TRUE(s.ok()) << s.error_message();
    ASSERT_TRUE(present);
    // The comparison with the field-less empty type works because the tag is the only content of
    // the reply.
    EXPECT_EQ(bytes, Tagged<lv1::empty>(1000 + n).SerializeAsString());
    EXPECT_EQ(op.last_request(), Tagged<lv1::empty>(n).SerializeAsString());
    EXPECT_EQ(op.last_op_metadata(), op.method);
    want.push_back(op.method);
  }
  // The full list is compared in order, so an extra, repeated or misrouted call fails even if its
  // reply looked right.
  EXPECT_EQ(fake_.server.Methods(), want);
}

TEST_F(LumarchClients, AFailedCallReturnsTheErrorUnchangedAndNoResponse) {
  const std::vector<grpc::StatusCode> codes = {grpc::StatusCode::NOT_FOUND, grpc::StatusCode::INVALID_ARGUMENT,
                                               grpc::StatusCode::PERMISSION_DENIED, grpc::StatusCode::INTERNAL};
  for (size_t i = 0; i < ops_.size(); ++i) {
    const auto& op = ops_[i];
    SCOPED_TRACE(op.method);
    // The codes rotate with the index: operation 0 gets NOT_FOUND, operation 5 gets
    // INVALID_ARGUMENT and operation 36 gets NOT_FOUND again.
    const auto code = codes[i % codes.size()];
    // The method name in the message shows that the error belongs to this operation and not to the
    // one before it.
    op.fail(grpc::Status(code, "refused: " + op.method));
    std::string bytes;
    // Starts as true so that the final check proves the call cleared it.
    bool present = true;
    const grpc::Status s = op.call(static_cast<int>(i), &bytes, &present);
    EXPECT_EQ(s.error_code(), code);
    EXPECT_EQ(s.error_message(), "refused: " + op.method);
    EXPECT_FALSE(present);
  }
}

TEST_F(LumarchClients, AnEmptyReplyIsAPresentResponse) {
  for (const auto& op : ops_) {
    SCOPED_TRACE(op.method);
    // Both outputs start with the opposite of the expected values, so a call that left them alone
    // would fail.
    std::string bytes = "x";
    bool present = false;
    ASSERT_TRUE(op.call(0, &bytes, &present).ok());  // unscripted: the fake answers an empty message
    EXPECT_TRUE(present);
    EXPECT_EQ(bytes, "");
  }
}

namespace av1 = lumarch::io::api::alert::v1alpha1;
namespace mv1 = lumarch::io::api::metric::v1alpha1;

// The Alert and Metric clients against the observability fake, by the calls
// and fields the collector uses.
class ObservabilityClients : public oskel::fakes::LumarchClientsFixture {};

TEST_F(ObservabilityClients, CollectorCallsReachTheirMethodsWithTheirFields) {
  av1::CountAlertResponse counts;
  (*counts.add_data()->add_items()->mutable_sum())["critical"] = 3;
  alert_.script.CountAlert.Reply(counts);

  av1::CountAlertRequest countReq;
  countReq.set_end(1700000000);
  grpc::ClientContext c1;
  auto countRes = alerts_->CountAlert(&c1, countReq);
  ASSERT_TRUE(countRes.ok()) << countRes.status().error_message();
  EXPECT_EQ(countRes.response()->data(0).items(0).sum().at("critical"), 3);
  EXPECT_EQ(alert_.script.CountAlert.LastRequest().end(), 1700000000);
  // Field 8 as a varint has the key 8 * 8 = 0x40, and the other five bytes are 1700000000 in base
  // 128, low group first. Unset proto3 fields add nothing.
  EXPECT_EQ(Hex(countReq.SerializeAsString()), "40 80 e2 cf aa 06");

  av1::ListAlertsRequest listReq;
  listReq.set_page_size(5);
  listReq.add_sorts("severity,asc");
  // page_size is field 10, giving 50 05. sorts is field 11 with a length prefix, giving 5a, then
  // 0c for the 12 characters of "severity,asc".
  EXPECT_EQ(Hex(listReq.SerializeAsString()), "50 05 5a 0c 73 65 76 65 72 69 74 79 2c 61 73 63");
  grpc::ClientContext c2;
  ASSERT_TRUE(alerts_->ListAlerts(&c2, listReq).ok());
  EXPECT_EQ(alert_.script.ListAlerts.LastRequest().SerializeAsString(), listReq.SerializeAsString());

  mv1::PrometheusQueryRequest q;
  q.set_cluster_name("kpanda");
  q.set_query("node_os_info");
  grpc::ClientContext c3;
  ASSERT_TRUE(metrics_->QueryMetric(&c3, q).ok());
  EXPECT_EQ(metric_.script.QueryMetric.LastRequest().cluster_name(), "kpanda");
  // cluster and cluster_name share a oneof, so the receiver must also see which of them was set,
  // not only the text.
  EXPECT_EQ(metric_.script.QueryMetric.LastRequest().cluster_param_case(),
            mv1::PrometheusQueryRequest::kClusterName);

  mv1::BatchQueryRequest batch;
  batch.add_query_list("sum(cluster_cpu_usage)");
  grpc::ClientContext c4;
  ASSERT_TRUE(metrics_->BatchQueryMetric(&c4, batch).ok());

  mv1::BatchQueryRangeRequest range;
  // mutable_param creates the submessage on first use and returns the same one afterwards, so the
  // three setters fill a single param.
  range.mutable_param()->set_start(1);
  range.mutable_param()->set_end(3601);
  range.mutable_param()->set_step(120.0);
  range.add_query_list("sum(cluster_memory_usage)");
  grpc::ClientContext c5;
  ASSERT_TRUE(metrics_->BatchQueryRangeMetric(&c5, range).ok());
  // 120.0 has an exact binary form and travels as a raw double, so exact equality holds.
  EXPECT_EQ(metric_.script.BatchQueryRangeMetric.LastRequest().param().step(), 120.0);

  EXPECT_EQ(lumarch_.Methods(), (std::vector<std::string>{
                                    "/lumarch.io.api.lumarch.v1alpha1.Alert/CountAlert",
                                    "/lumarch.io.api.lumarch.v1alpha1.Alert/ListAlerts",
                                    "/lumarch.io.api.lumarch.v1alpha1.Metric/QueryMetric",
                                    "/lumarch.io.api.lumarch.v1alpha1.Metric/BatchQueryMetric",
                                    "/lumarch.io.api.lumarch.v1alpha1.Metric/BatchQueryRangeMetric",
                                }));
}

TEST_F(ObservabilityClients, EveryAlertMethodUsesItsOwnName) {
  // One context per call, indexed 0 to 15, since a context cannot be reused.
  grpc::ClientContext c[16];
  EXPECT_TRUE(alerts_->ListGroups(&c[0], {}).ok());
  EXPECT_TRUE(alerts_->CreateGroup(&c[1], {}).ok());
  EXPECT_TRUE(alerts_->GetGroup(&c[2], {}).ok());
  EXPECT_TRUE(alerts_->UpdateGroup(&c[3], {}).ok());
  EXPECT_TRUE(alerts_->DeleteGroup(&c[4], {}).ok());
  EXPECT_TRUE(alerts_->ListGroupRules(&c[5], {}).ok());
  EXPECT_TRUE(alerts_->AddGroupRule(&c[6], {}).ok());
  EXPECT_TRUE(alerts_->GetGroupRule(&c[7], {}).ok());
  EXPECT_TRUE(alerts_->DeleteGroupRule(&c[8], {}).ok());
  EXPECT_TRUE(alerts_->UpdateGroupRule(&c[9], {}).ok());
  EXPECT_TRUE(alerts_->ListAlerts(&c[10], {}).ok());
  EXPECT_TRUE(alerts_->CountAlert(&c[11], {}).ok());
  EXPECT_TRUE(alerts_->AlertHook(&c[12], {}).ok());
  EXPECT_TRUE(alerts_->GetAlertHistoryRetentionPeriod(&c[13], {}).ok());
  EXPECT_TRUE(alerts_->UpdateAlertHistoryRetentionPeriod(&c[14], {}).ok());
  EXPECT_TRUE(alerts_->CleanAlertHistory(&c[15], {}).ok());
  grpc::ClientContext m[2];
  EXPECT_TRUE(metrics_->QueryRangeMetric(&m[0], {}).ok());
  EXPECT_TRUE(metrics_->QueryMetric(&m[1], {}).ok());
  std::vector<std::string> want;
  // These names are typed out by hand in call order, independently of the strings the registration
  // macros build. Reordering the calls above means reordering this list too.
  for (const char* a : {"ListGroups", "CreateGroup", "GetGroup", "UpdateGroup", "DeleteGroup", "ListGroupRules",
                        "AddGroupRule", "GetGroupRule", "DeleteGroupRule", "UpdateGroupRule", "ListAlerts",
                        "CountAlert", "AlertHook", "GetAlertHistoryRetentionPeriod",
                        "UpdateAlertHistoryRetentionPeriod", "CleanAlertHistory"})
    want.push_back(std::string("/lumarch.io.api.lumarch.v1alpha1.Alert/") + a);
  want.push_back("/lumarch.io.api.lumarch.v1alpha1.Metric/QueryRangeMetric");
  want.push_back("/lumarch.io.api.lumarch.v1alpha1.Metric/QueryMetric");
  EXPECT_EQ(lumarch_.Methods(), want);
}

TEST_F(ObservabilityClients, AFailedCallReturnsTheErrorUnchangedAndNoResponse) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{grpc::StatusCode::NOT_FOUND, "no such thing"},
                                         {grpc::StatusCode::PERMISSION_DENIED, "go away"},
                                         {grpc::StatusCode::INTERNAL, "boom"}}) {
    // Each pass scripts a new failure on the same method, so a status kept from the previous pass
    // would show up as a mismatch.
    alert_.script.CountAlert.Fail(c.code, c.message);
    grpc::ClientContext ctx;
    auto res = alerts_->CountAlert(&ctx, {});
    EXPECT_FALSE(res.ok());
    EXPECT_EQ(res.response(), nullptr);
    EXPECT_EQ(res.status().error_code(), c.code);
    EXPECT_EQ(res.status().error_message(), c.message);
  }
}

TEST_F(ObservabilityClients, MetadataOfTheContextReachesTheFake) {
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-request-id", "abc");
  ASSERT_TRUE(metrics_->BatchQueryMetric(&ctx, {}).ok());
  auto md = metric_.script.BatchQueryMetric.Metadata();
  // Both asserts guard what follows: md[0] needs an entry, and the dereferenced find() needs the
  // key to exist. gRPC metadata keys are lower case.
  ASSERT_EQ(md.size(), 1u);
  ASSERT_EQ(md[0].count("x-request-id"), 1u);
  EXPECT_EQ(md[0].find("x-request-id")->second, "abc");
}

TEST(ObservabilityClientsUnreachable, CallsFailUnavailableWhereNothingListens) {
  // A port that was free a moment ago: bind a server, note the port, stop it.
  oskel::fakes::FakeLumarchAlert alert;
  // Declared outside the block because the address is used after the server has gone out of scope.
  std::string address;
  {
    oskel::fakes::SiblingServer s;
    s.Add(alert);
    s.Start();
    address = s.Address();
  }
  // Creating a channel does not wait for a connection, so this succeeds with nobody listening and
  // the failure appears at the first call.
  auto client = lv1::NewAlertClient(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  // Bounds the wait. By default a call fails at once when the connection is refused; if the five
  // seconds ran out instead, the code would be DEADLINE_EXCEEDED and the check below would fail.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto res = client->CountAlert(&ctx, {});
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(res.status().error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
