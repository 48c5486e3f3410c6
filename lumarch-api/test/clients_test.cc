// The Alert and Metric clients, every operation, against the in-process fake
// of the observability service over real gRPC on loopback: each operation
// sends the caller's request under its own method name with the caller's
// metadata, and returns the reply, or the call's error and no response.

#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumarch-api/lumarch/v1alpha1/alert_client.h"
#include "lumarch-api/lumarch/v1alpha1/metric_client.h"
#include "test/fakes/sibling/lumarch_server_fake.h"

namespace {

namespace lv1 = lumarch::io::api::lumarch::v1alpha1;
using oskel::fakes::UnaryScript;

// Marks a message of any type, fields or none, with a number of its own that
// travels as an unknown field and comes back unchanged.
template <class M>
M Tagged(int tag) {
  M m;
  m.GetReflection()->MutableUnknownFields(&m)->AddVarint(4242, static_cast<uint64_t>(tag));
  return m;
}

// One operation of a client and the fake method behind it.
struct Op {
  std::string method;  // full gRPC method name
  std::function<void(int)> reply;                     // script: answer with Tagged(n)
  std::function<void(grpc::Status)> fail;             // script: fail with this status
  // Calls with Tagged(n) and metadata x-op: <method>; returns the call's
  // status and the response's bytes ("" and false when there is none).
  std::function<grpc::Status(int, std::string*, bool*)> call;
  std::function<std::string()> last_request;          // bytes the fake received last
  std::function<std::string()> last_op_metadata;      // its x-op metadata
};

template <class C, class Req, class Resp>
Op MakeOp(const std::string& service, const std::string& name, C* client,
          oskel::rpc::Result<Resp> (C::*op)(grpc::ClientContext*, const Req&), UnaryScript<Req, Resp>* script) {
  Op o;
  o.method = "/lumarch.io.api.lumarch.v1alpha1." + service + "/" + name;
  o.reply = [script](int n) { script->Reply(Tagged<Resp>(n)); };
  o.fail = [script](grpc::Status s) { script->Fail(std::move(s)); };
  o.call = [client, op, method = o.method](int n, std::string* bytes, bool* present) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-op", method);
    const Req in = Tagged<Req>(n);
    auto res = (client->*op)(&ctx, in);
    *present = res.response() != nullptr;
    *bytes = *present ? res.response()->SerializeAsString() : "";
    return res.status();
  };
  o.last_request = [script] { return script->LastRequest().SerializeAsString(); };
  o.last_op_metadata = [script] {
    auto md = script->Metadata();
    if (md.empty()) return std::string();
    auto it = md.back().find("x-op");
    return it == md.back().end() ? std::string() : it->second;
  };
  return o;
}

class LumarchClients : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Start();
    auto cc = grpc::CreateChannel(fake_.Address(), grpc::InsecureChannelCredentials());
    alerts_ = lv1::NewAlertClient(cc);
    metrics_ = lv1::NewMetricClient(cc);
    auto& a = fake_.alert.script;
    auto& m = fake_.metric.script;
    auto* ac = alerts_.get();
    auto* mc = metrics_.get();
    using A = lv1::AlertClient;
    using M = lv1::MetricClient;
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

  // Declared first, so the fake outlives the clients.
  oskel::fakes::LumarchServerFake fake_;
  std::unique_ptr<lv1::AlertClient> alerts_;
  std::unique_ptr<lv1::MetricClient> metrics_;
  std::vector<Op> ops_;
};

TEST_F(LumarchClients, EveryOperationSendsItsRequestUnderItsOwnNameAndReturnsTheReply) {
  ASSERT_EQ(ops_.size(), 37u);
  std::vector<std::string> want;
  for (size_t i = 0; i < ops_.size(); ++i) {
    const auto& op = ops_[i];
    SCOPED_TRACE(op.method);
    const int n = static_cast<int>(i) + 1;
    op.reply(1000 + n);
    std::string bytes;
    bool present = false;
    const grpc::Status s = op.call(n, &bytes, &present);
    ASSERT_TRUE(s.ok()) << s.error_message();
    ASSERT_TRUE(present);
    EXPECT_EQ(bytes, Tagged<lv1::empty>(1000 + n).SerializeAsString());
    EXPECT_EQ(op.last_request(), Tagged<lv1::empty>(n).SerializeAsString());
    EXPECT_EQ(op.last_op_metadata(), op.method);
    want.push_back(op.method);
  }
  EXPECT_EQ(fake_.server.Methods(), want);
}

TEST_F(LumarchClients, AFailedCallReturnsTheErrorUnchangedAndNoResponse) {
  const std::vector<grpc::StatusCode> codes = {grpc::StatusCode::NOT_FOUND, grpc::StatusCode::INVALID_ARGUMENT,
                                               grpc::StatusCode::PERMISSION_DENIED, grpc::StatusCode::INTERNAL};
  for (size_t i = 0; i < ops_.size(); ++i) {
    const auto& op = ops_[i];
    SCOPED_TRACE(op.method);
    const auto code = codes[i % codes.size()];
    op.fail(grpc::Status(code, "refused: " + op.method));
    std::string bytes;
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
    std::string bytes = "x";
    bool present = false;
    ASSERT_TRUE(op.call(0, &bytes, &present).ok());  // unscripted: the fake answers an empty message
    EXPECT_TRUE(present);
    EXPECT_EQ(bytes, "");
  }
}

}  // namespace
