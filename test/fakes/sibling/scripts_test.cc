// The sibling fakes' scripting, seen through the observability clients over
// real gRPC on loopback: hanging, delayed and handled methods, releasing,
// resetting and counting; and a method served by name answering a message
// together with an error.

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "lumarch-api/lumarch/v1alpha1/alert_client.h"
#include "lumarch-api/lumarch/v1alpha1/metric_client.h"
#include "test/fakes/sibling/lumarch_clients_fixture.h"
#include "test/fakes/sibling/sibling_server.h"
#include "test/fakes/sibling/trevik_cluster_fake.h"
#include "test/support/eventually.h"

namespace {

namespace av1 = lumarch::io::api::alert::v1alpha1;
namespace mv1 = lumarch::io::api::metric::v1alpha1;
using oskel::fakes::SiblingServer;

// The observability fake (Alert and Metric on one port) and a client of each.
class SiblingScripts : public oskel::fakes::LumarchClientsFixture {};

// The script never answers, so the 200 ms deadline is what ends the call.
TEST_F(SiblingScripts, AHangingMethodEndsWithTheCallersDeadline) {
  metric_.script.BatchQueryMetric.Hang();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  auto res = metrics_->BatchQueryMetric(&ctx, {});
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(res.status().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // Other methods of the same fake keep answering.
  grpc::ClientContext other;
  // Needs a second context, because a ClientContext serves one call and `ctx` is spent.
  EXPECT_TRUE(metrics_->QueryMetric(&other, {}).ok());
}

// The call has no deadline, so the stop alone must end it; otherwise join() would block.
TEST_F(SiblingScripts, StoppingTheServerReleasesAHangingCall) {
  alert_.script.ListAlerts.Hang();
  grpc::Status status;
  std::thread caller([&] {
    grpc::ClientContext ctx;
    status = alerts_->ListAlerts(&ctx, {}).status();
  });
  // Stops the server just once the handler is known to be waiting; an earlier stop could refuse
  // the call instead of releasing it.
  ASSERT_TRUE(oskel::testing::Eventually([&] { return alert_.script.ListAlerts.Waiting() != 0; }));
  lumarch_.Stop();
  // Joining first makes the write to `status` in the other thread visible here.
  caller.join();
  EXPECT_FALSE(status.ok());
}

TEST_F(SiblingScripts, HandlersAnswerFromTheRequest) {
  // Answers query i with one data entry whose value is the text of i, so eight queries give the
  // values "0" to "7".
  metric_.script.BatchQueryMetric.Handle([](const mv1::BatchQueryRequest& in, mv1::BatchQueryResponse* out) {
    for (int i = 0; i < in.query_list_size(); ++i) {
      auto* s = out->add_data()->mutable_data()->add_vector();
      s->mutable_values()->set_value(std::to_string(i));
    }
    return grpc::Status::OK;
  });
  mv1::BatchQueryRequest req;
  for (int i = 0; i < 8; ++i) req.add_query_list("q" + std::to_string(i));
  grpc::ClientContext ctx;
  auto res = metrics_->BatchQueryMetric(&ctx, req);
  ASSERT_TRUE(res.ok());
  // Checked with ASSERT because data(7) below is valid just when eight entries came back.
  ASSERT_EQ(res.response()->data_size(), 8);
  EXPECT_EQ(res.response()->data(7).data().vector(0).values().value(), "7");
}

// Sets a 10 minute delay against a 100 ms deadline, so the caller gives up long before the reply
// is due.
TEST_F(SiblingScripts, ADelayBeyondTheDeadlineEndsTheCallAndFreesTheFake) {
  alert_.script.CountAlert.Reply({});
  alert_.script.CountAlert.Delay(std::chrono::minutes(10));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  auto res = alerts_->CountAlert(&ctx, {});
  EXPECT_EQ(res.status().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The fake's handler gives the call up rather than waiting out the delay.
  ASSERT_TRUE(oskel::testing::Eventually([&] { return alert_.script.CountAlert.Waiting() == 0; }));
  // An abandoned call still counts.
  EXPECT_EQ(alert_.script.CountAlert.Calls(), 1u);
}

// After the reset the method behaves as if never scripted: the failure is gone, the count is back
// to 0, and the next call succeeds.
TEST_F(SiblingScripts, ResetForgetsScriptsAndRequests) {
  alert_.script.ListAlerts.Fail(grpc::StatusCode::INTERNAL, "down");
  grpc::ClientContext c1;
  EXPECT_FALSE(alerts_->ListAlerts(&c1, {}).ok());
  alert_.Registry().ResetAll();
  EXPECT_EQ(alert_.script.ListAlerts.Calls(), 0u);
  grpc::ClientContext c2;
  EXPECT_TRUE(alerts_->ListAlerts(&c2, {}).ok());
}

// Turning request keeping off leaves the call counter running.
TEST_F(SiblingScripts, CountOnlyScriptsCountCallsAndKeepNoRequests) {
  alert_.Registry().KeepRequestsAll(false);
  av1::CountAlertRequest req;
  req.set_end(42);
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext ctx;
    EXPECT_TRUE(alerts_->CountAlert(&ctx, req).ok());
  }
  EXPECT_EQ(alert_.script.CountAlert.Calls(), 3u);
  EXPECT_TRUE(alert_.script.CountAlert.Requests().empty());
  EXPECT_TRUE(alert_.script.CountAlert.Metadata().empty());
  // With nothing kept, LastRequest() yields a default message, so `end` reads 0 and not the 42
  // that was sent.
  EXPECT_EQ(alert_.script.CountAlert.LastRequest().end(), 0);

  alert_.Registry().KeepRequestsAll(true);
  grpc::ClientContext ctx;
  EXPECT_TRUE(alerts_->CountAlert(&ctx, req).ok());
  // The counter continues from 3, so switching the mode does not reset it.
  EXPECT_EQ(alert_.script.CountAlert.Calls(), 4u);
  EXPECT_EQ(alert_.script.CountAlert.LastRequest().end(), 42);
}

// Uses two different methods to show that one registry call delays and releases both.
TEST_F(SiblingScripts, DelayAllHoldsEveryMethodOfTheService) {
  alert_.Registry().DelayAll(std::chrono::minutes(10));
  // `call` is captured by value, because the parameter is gone once this lambda returns while the
  // thread still runs.
  auto callInBackground = [&](auto call) {
    return std::thread([call] {
      grpc::ClientContext ctx;
      // A backstop shorter than the 10 minute delay, so the threads end even when nothing releases
      // them.
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(1));
      call(&ctx);
    });
  };
  std::thread count = callInBackground([&](grpc::ClientContext* ctx) { (void)alerts_->CountAlert(ctx, {}); });
  std::thread list = callInBackground([&](grpc::ClientContext* ctx) { (void)alerts_->ListAlerts(ctx, {}); });
  ASSERT_TRUE(oskel::testing::Eventually(
      [&] { return alert_.script.CountAlert.Waiting() != 0 && alert_.script.ListAlerts.Waiting() != 0; }));
  alert_.Registry().ReleaseAll();
  count.join();
  list.join();
  EXPECT_EQ(alert_.script.CountAlert.Waiting(), 0u);
  EXPECT_EQ(alert_.script.ListAlerts.Waiting(), 0u);
}

TEST(NamedScripts, AMessageThenAnErrorReachesTheCallerAsBoth) {
  namespace cv1 = trevik::io::api::clusters::v1alpha1;
  // Declared before the server, so it is destroyed after it and running calls keep a valid fake.
  oskel::fakes::FakeTrevikCluster cluster;
  SiblingServer server;
  server.Add(cluster);
  server.Start();
  cv1::ListClustersResponse partial;
  partial.add_items()->mutable_metadata()->set_name("half");
  // The message and the error are both part of one answer, which an ordinary unary handler would
  // not send.
  cluster.script.ListClusters.ReplyThenFail(partial, grpc::Status(grpc::StatusCode::UNAVAILABLE, "went away"));

  // A raw call sees what the server sent, message and status alike.
  grpc::GenericStub stub(grpc::CreateChannel(server.Address(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  const std::string noFields;
  grpc::Slice empty(noFields);
  // The generic stub sends bytes as they are, with no generated client involved.
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  // The callback runs on another thread; the promise passes the status back and makes the test
  // wait.
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/trevik.io.api.v1alpha1.Cluster/ListClusters", {}, &request, &response,
                 [&](grpc::Status s) { done.set_value(std::move(s)); });
  // Blocking here also keeps `ctx`, `request` and `response` alive until the call is done.
  const grpc::Status status = done.get_future().get();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "went away");
  grpc::Slice slice;
  // Valid() tells that a message arrived in spite of the error status.
  ASSERT_TRUE(response.Valid());
  // A buffer may consist of several slices, so they are joined before the bytes are compared.
  ASSERT_TRUE(response.DumpToSingleSlice(&slice).ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slice.begin()), slice.size()), partial.SerializeAsString());
  EXPECT_EQ(cluster.script.ListClusters.Calls(), 1u);
}

}  // namespace
