// The observability, registered-module and theme clients against their
// in-process fakes, over real gRPC on loopback.

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lumarch-api/lumarch/v1alpha1/alert_client.h"
#include "lumarch-api/lumarch/v1alpha1/metric_client.h"
#include "pravix-api/protogen/v1alpha1/quorlent/quorlents_client.h"
#include "pravix-api/protogen/v1alpha1/theme/theme_client.h"
#include "test/fakes/sibling/lumarch_server_fake.h"
#include "test/fakes/sibling/pravix_server_fake.h"
#include "test/fakes/sibling/sibling_server.h"

namespace {

namespace lv1 = lumarch::io::api::lumarch::v1alpha1;
namespace av1 = lumarch::io::api::alert::v1alpha1;
namespace mv1 = lumarch::io::api::metric::v1alpha1;
namespace qv1 = v1alpha1::quorlent;
namespace tv1 = v1alpha1::theme;
using oskel::fakes::SiblingServer;

// Renders bytes as lowercase hex pairs with a space between them, to compare wire encodings
// readably. The bytes e2 and 06 give "e2 06", and empty input gives an empty string.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Reads the bytes as unsigned; a signed char above 7f would turn negative and give a bad index
  // after the shift.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    // The high four bits come first: for e2, 14 selects 'e' and then 2 selects '2'.
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// An observability fake (Alert and Metric on one port) and a global-management
// fake (Quorlents and Theme on another), with a client of each.
class SiblingClients : public ::testing::Test {
 protected:
  // Starts both fakes before reading their addresses, since the channels need ports that are
  // already bound. The two clients of a service share one channel.
  void SetUp() override {
    lumarchFake_.Start();
    pravixFake_.Start();
    auto lc = grpc::CreateChannel(lumarchFake_.Address(), grpc::InsecureChannelCredentials());
    auto pc = grpc::CreateChannel(pravixFake_.Address(), grpc::InsecureChannelCredentials());
    alerts_ = lv1::NewAlertClient(lc);
    metrics_ = lv1::NewMetricClient(lc);
    quorlentClient_ = qv1::NewQuorlentsClient(pc);
    themeClient_ = tv1::NewThemeClient(pc);
  }

  // The fakes come first because the references below bind to their members. Members are destroyed
  // in reverse order, so the clients also go before the servers they talk to.
  oskel::fakes::LumarchServerFake lumarchFake_;
  oskel::fakes::PravixServerFake pravixFake_;
  oskel::fakes::FakeLumarchAlert& alert_ = lumarchFake_.alert;
  oskel::fakes::FakeLumarchMetric& metric_ = lumarchFake_.metric;
  oskel::fakes::FakePravixQuorlents& quorlents_ = pravixFake_.quorlents;
  oskel::fakes::FakePravixTheme& theme_ = pravixFake_.theme;
  // The servers themselves, for stopping them and for the list of methods that were called. Each
  // server keeps its own list.
  SiblingServer& lumarch_ = lumarchFake_.server;
  SiblingServer& pravix_ = pravixFake_.server;
  std::unique_ptr<lv1::AlertClient> alerts_;
  std::unique_ptr<lv1::MetricClient> metrics_;
  std::unique_ptr<qv1::QuorlentsClient> quorlentClient_;
  std::unique_ptr<tv1::ThemeClient> themeClient_;
};

// Sends calls through the generated-style clients and checks three things: the fields arrive, the
// bytes on the wire have the expected encoding, and the calls carry the right full method names.
TEST_F(SiblingClients, CollectorCallsReachTheirMethodsWithTheirFields) {
  av1::CountAlertResponse counts;
  (*counts.add_data()->add_items()->mutable_sum())["critical"] = 3;
  alert_.script.CountAlert.Reply(counts);

  av1::CountAlertRequest countReq;
  countReq.set_end(1700000000);
  grpc::ClientContext c1;
  auto countRes = alerts_->CountAlert(&c1, countReq);
  ASSERT_TRUE(countRes.ok()) << countRes.status().error_message();
  EXPECT_EQ(countRes.response()->data(0).items(0).sum().at("critical"), 3);
  // The request is read back from the fake, so this checks what arrived and not what the test
  // built.
  EXPECT_EQ(alert_.script.CountAlert.LastRequest().end(), 1700000000);
  // Pins the field number and type. The tag 40 is field 8 as a varint (8 * 8 + 0 = 64 = 0x40), and
  // the five bytes after it hold 1700000000 in groups of seven bits, lowest group first.
  EXPECT_EQ(Hex(countReq.SerializeAsString()), "40 80 e2 cf aa 06");

  av1::ListAlertsRequest listReq;
  listReq.set_page_size(5);
  listReq.add_sorts("severity,asc");
  // Tag 50 is field 10 as a varint with the value 5. Tag 5a is field 11 with a length, and 0c is
  // that length: the 12 characters of "severity,asc", which follow as text.
  EXPECT_EQ(Hex(listReq.SerializeAsString()), "50 05 5a 0c 73 65 76 65 72 69 74 79 2c 61 73 63");
  grpc::ClientContext c2;
  ASSERT_TRUE(alerts_->ListAlerts(&c2, listReq).ok());
  // Comparing the serialized forms covers the whole request at once, including both fields set
  // above.
  EXPECT_EQ(alert_.script.ListAlerts.LastRequest().SerializeAsString(), listReq.SerializeAsString());

  mv1::PrometheusQueryRequest q;
  q.set_cluster_name("kpanda");
  q.set_query("node_os_info");
  grpc::ClientContext c3;
  ASSERT_TRUE(metrics_->QueryMetric(&c3, q).ok());
  EXPECT_EQ(metric_.script.QueryMetric.LastRequest().cluster_name(), "kpanda");
  // The cluster is a oneof, so the chosen case must survive the trip as well as the value.
  EXPECT_EQ(metric_.script.QueryMetric.LastRequest().cluster_param_case(),
            mv1::PrometheusQueryRequest::kClusterName);

  mv1::BatchQueryRequest batch;
  batch.add_query_list("sum(cluster_cpu_usage)");
  grpc::ClientContext c4;
  ASSERT_TRUE(metrics_->BatchQueryMetric(&c4, batch).ok());

  mv1::BatchQueryRangeRequest range;
  range.mutable_param()->set_start(1);
  range.mutable_param()->set_end(3601);
  range.mutable_param()->set_step(120.0);
  range.add_query_list("sum(cluster_memory_usage)");
  grpc::ClientContext c5;
  ASSERT_TRUE(metrics_->BatchQueryRangeMetric(&c5, range).ok());
  // 120.0 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(metric_.script.BatchQueryRangeMetric.LastRequest().param().step(), 120.0);

  // The calls ran one after another, so the list must match in order as well as in content. A call
  // added above needs an entry at the same position here.
  EXPECT_EQ(lumarch_.Methods(), (std::vector<std::string>{
                                    "/lumarch.io.api.lumarch.v1alpha1.Alert/CountAlert",
                                    "/lumarch.io.api.lumarch.v1alpha1.Alert/ListAlerts",
                                    "/lumarch.io.api.lumarch.v1alpha1.Metric/QueryMetric",
                                    "/lumarch.io.api.lumarch.v1alpha1.Metric/BatchQueryMetric",
                                    "/lumarch.io.api.lumarch.v1alpha1.Metric/BatchQueryRangeMetric",
                                }));

  // One context per call, since a ClientContext cannot be reused.
  grpc::ClientContext c6, c7;
  ASSERT_TRUE(quorlentClient_->ListQuorlents(&c6, qv1::ListQuorlentsRequest()).ok());
  ASSERT_TRUE(themeClient_->GetFooterThemeConfig(&c7, tv1::GetFooterThemeConfigRequest()).ok());
  // Two entries and none of the lumarch calls: the method lists are kept per server.
  EXPECT_EQ(pravix_.Methods(), (std::vector<std::string>{
                                   "/v1alpha1.quorlent.Quorlents/ListQuorlents",
                                   "/v1alpha1.theme.Theme/GetFooterThemeConfig",
                               }));
}

// Calls the eleven theme methods once each with empty requests. Unscripted methods answer OK, so
// the point of the test is the method names that the server saw; a client method wired to a
// neighbour's name would show up as a wrong entry.
TEST_F(SiblingClients, EveryThemeMethodUsesItsOwnName) {
  grpc::ClientContext c[11];
  EXPECT_TRUE(themeClient_->GetThemeCSS(&c[0], {}).ok());
  EXPECT_TRUE(themeClient_->GetThemeConfig(&c[1], {}).ok());
  EXPECT_TRUE(themeClient_->SetThemeConfig(&c[2], {}).ok());
  EXPECT_TRUE(themeClient_->ResetThemeConfig(&c[3], {}).ok());
  EXPECT_TRUE(themeClient_->GetLoginThemeCSS(&c[4], {}).ok());
  EXPECT_TRUE(themeClient_->GetLoginThemeConfig(&c[5], {}).ok());
  EXPECT_TRUE(themeClient_->SetLoginThemeConfig(&c[6], {}).ok());
  EXPECT_TRUE(themeClient_->ResetLoginThemeConfig(&c[7], {}).ok());
  EXPECT_TRUE(themeClient_->GetFooterThemeConfig(&c[8], {}).ok());
  EXPECT_TRUE(themeClient_->SetFooterThemeConfig(&c[9], {}).ok());
  EXPECT_TRUE(themeClient_->ResetFooterThemeConfig(&c[10], {}).ok());
  // Must list the names in the order of the calls above.
  std::vector<std::string> want;
  for (const char* m : {"GetThemeCSS", "GetThemeConfig", "SetThemeConfig", "ResetThemeConfig", "GetLoginThemeCSS",
                        "GetLoginThemeConfig", "SetLoginThemeConfig", "ResetLoginThemeConfig",
                        "GetFooterThemeConfig", "SetFooterThemeConfig", "ResetFooterThemeConfig"})
    want.push_back(std::string("/v1alpha1.theme.Theme/") + m);
  EXPECT_EQ(pravix_.Methods(), want);
}

// Covers the sixteen group, rule, alert and history methods, plus two Metric queries on the same
// server. As with the themes, the replies are empty and the recorded names are what counts.
TEST_F(SiblingClients, EveryAlertMethodUsesItsOwnName) {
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
  // A separate array, because the Metric calls use a different client; they still land in the same
  // server's list.
  grpc::ClientContext m[2];
  EXPECT_TRUE(metrics_->QueryRangeMetric(&m[0], {}).ok());
  EXPECT_TRUE(metrics_->QueryMetric(&m[1], {}).ok());
  std::vector<std::string> want;
  for (const char* a : {"ListGroups", "CreateGroup", "GetGroup", "UpdateGroup", "DeleteGroup", "ListGroupRules",
                        "AddGroupRule", "GetGroupRule", "DeleteGroupRule", "UpdateGroupRule", "ListAlerts",
                        "CountAlert", "AlertHook", "GetAlertHistoryRetentionPeriod",
                        "UpdateAlertHistoryRetentionPeriod", "CleanAlertHistory"})
    want.push_back(std::string("/lumarch.io.api.lumarch.v1alpha1.Alert/") + a);
  // The range query comes first because it was called first.
  want.push_back("/lumarch.io.api.lumarch.v1alpha1.Metric/QueryRangeMetric");
  want.push_back("/lumarch.io.api.lumarch.v1alpha1.Metric/QueryMetric");
  EXPECT_EQ(lumarch_.Methods(), want);
}

// An unscripted method sends a message without fields. The client must still hand out a response
// object, with its strings at their empty defaults, so callers can tell an empty answer from a
// failed call.
TEST_F(SiblingClients, AnEmptyReplyIsAPresentResponse) {
  grpc::ClientContext ctx;
  auto res = themeClient_->GetFooterThemeConfig(&ctx, {});
  // Must stop the test on failure, as response() is null for a failed call and is dereferenced
  // below.
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.response()->id(), "");
  EXPECT_EQ(res.response()->name(), "");
  EXPECT_EQ(res.response()->css(), "");
  EXPECT_EQ(res.response()->created_at(), "");
  EXPECT_EQ(res.response()->updated_at(), "");
}

// Fills a list of three modules and a footer theme, then checks that the clients return them with
// no field dropped or changed.
TEST_F(SiblingClients, RepliesPassThroughUntouched) {
  qv1::ListQuorlentsResponse list;
  for (const char* id : {"pravix", "oskel", "zorbek-kafka"}) {
    auto* q = list.add_data();
    q->set_id(id);
    q->set_title(std::string("title of ") + id);
    q->set_url("http://127.0.0.1/" + std::string(id));
    q->set_ui_assets_url("http://127.0.0.1/ui");
  }
  quorlents_.script.ListQuorlents.Reply(list);
  tv1::GetFooterThemeConfigResponse footer;
  footer.set_id("1");
  footer.set_name("footer");
  footer.set_css(".f{color:red}");
  footer.set_created_at("2024-01-01");
  footer.set_updated_at("2024-01-02");
  theme_.script.GetFooterThemeConfig.Reply(footer);

  grpc::ClientContext c1, c2;
  auto got = quorlentClient_->ListQuorlents(&c1, {});
  ASSERT_TRUE(got.ok());
  // Equal serialized bytes mean equal content, without comparing the three entries field by field.
  EXPECT_EQ(got.response()->SerializeAsString(), list.SerializeAsString());
  auto theme = themeClient_->GetFooterThemeConfig(&c2, {});
  ASSERT_TRUE(theme.ok());
  EXPECT_EQ(theme.response()->SerializeAsString(), footer.SerializeAsString());
}

// Runs three error codes through one method and checks that code and text come back as they were
// scripted.
TEST_F(SiblingClients, AFailedCallReturnsTheErrorUnchangedAndNoResponse) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{grpc::StatusCode::NOT_FOUND, "no such thing"},
                                         {grpc::StatusCode::PERMISSION_DENIED, "go away"},
                                         {grpc::StatusCode::INTERNAL, "boom"}}) {
    // Scripting again replaces the previous failure, so no reset is needed between rounds.
    alert_.script.CountAlert.Fail(c.code, c.message);
    grpc::ClientContext ctx;
    auto res = alerts_->CountAlert(&ctx, {});
    EXPECT_FALSE(res.ok());
    // A failed call has no response at all, not an empty one, so callers must check ok() before
    // using the pointer.
    EXPECT_EQ(res.response(), nullptr);
    EXPECT_EQ(res.status().error_code(), c.code);
    EXPECT_EQ(res.status().error_message(), c.message);
  }
}

// Metadata set on the client's context must arrive with the request.
TEST_F(SiblingClients, MetadataOfTheContextReachesTheFake) {
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-request-id", "abc");
  ASSERT_TRUE(metrics_->BatchQueryMetric(&ctx, {}).ok());
  // Holds one entry per kept call, hence the size of 1 after a single call. It is empty while
  // request keeping is off.
  auto md = metric_.script.BatchQueryMetric.Metadata();
  ASSERT_EQ(md.size(), 1u);
  // Looked up by key, so the check does not depend on other metadata that the transport may send.
  ASSERT_EQ(md[0].count("x-request-id"), 1u);
  EXPECT_EQ(md[0].find("x-request-id")->second, "abc");
}

// Nothing answers the call, so it can end just through the 200 ms deadline that the caller set.
TEST_F(SiblingClients, AHangingMethodEndsWithTheCallersDeadline) {
  metric_.script.BatchQueryMetric.Hang();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  auto res = metrics_->BatchQueryMetric(&ctx, {});
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(res.status().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // Other methods of the same fake keep answering.
  grpc::ClientContext other;
  EXPECT_TRUE(metrics_->QueryMetric(&other, {}).ok());
}

// The hanging call has no deadline of its own. It returns because Stop() releases the handler, and
// the caller must see that as an error.
TEST_F(SiblingClients, StoppingTheServerReleasesAHangingCall) {
  alert_.script.ListAlerts.Hang();
  grpc::Status status;
  std::thread caller([&] {
    grpc::ClientContext ctx;
    status = alerts_->ListAlerts(&ctx, {}).status();
  });
  while (alert_.script.ListAlerts.Waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Reached after the handler has been seen waiting, so the stop meets a call in progress and not
  // one yet to arrive.
  lumarch_.Stop();
  // `status` belongs to the other thread until this join, so it must not be read earlier.
  caller.join();
  EXPECT_FALSE(status.ok());
}

TEST_F(SiblingClients, HandlersAnswerFromTheRequest) {
  // Computes the reply from the request instead of replaying a fixed one: one data entry per
  // query, holding the query's index as text.
  metric_.script.BatchQueryMetric.Handle([](const mv1::BatchQueryRequest& in, mv1::BatchQueryResponse* out) {
    for (int i = 0; i < in.query_list_size(); ++i) {
      auto* s = out->add_data()->mutable_data()->add_vector();
      s->mutable_values()->set_value(std::to_string(i));
    }
    return grpc::Status::OK;
  });
  mv1::BatchQueryRequest req;
  // Eight queries, "q0" to "q7", so the last index is 7.
  for (int i = 0; i < 8; ++i) req.add_query_list("q" + std::to_string(i));
  grpc::ClientContext ctx;
  auto res = metrics_->BatchQueryMetric(&ctx, req);
  ASSERT_TRUE(res.ok());
  // Guards the index below, as data(7) requires eight entries.
  ASSERT_EQ(res.response()->data_size(), 8);
  EXPECT_EQ(res.response()->data(7).data().vector(0).values().value(), "7");
}

// Shows the limit from both sides on the same channel, with 5 MiB rejected and 3 MiB accepted.
TEST_F(SiblingClients, AReplyAboveTheDefaultReceiveLimitFails) {
  // The observability and global-management connections keep the
  // transport's default receive limit (4 MiB).
  qv1::ListQuorlentsResponse big;
  // 5 * 1024 * 1024 is 5242880 bytes, above the limit of 4194304 bytes.
  big.add_data()->set_ui_assets_url(std::string(5 * 1024 * 1024, 'x'));
  quorlents_.script.ListQuorlents.Reply(big);
  grpc::ClientContext c1;
  auto res = quorlentClient_->ListQuorlents(&c1, {});
  EXPECT_FALSE(res.ok());
  // The transport reports an oversized message with this code. The limit is the receiver's, so the
  // fake itself had answered normally.
  EXPECT_EQ(res.status().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

  qv1::ListQuorlentsResponse fits;
  fits.add_data()->set_ui_assets_url(std::string(3 * 1024 * 1024, 'y'));
  quorlents_.script.ListQuorlents.Reply(fits);
  // The refused reply ended one call and not the connection, so the same client can go on.
  grpc::ClientContext c2;
  auto ok = quorlentClient_->ListQuorlents(&c2, {});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.response()->data(0).ui_assets_url().size(), 3u * 1024 * 1024);
}

// The caller leaves after 100 ms of a 10 minute delay. The fake must notice this too, or its
// handler would stay occupied and hold up the shutdown.
TEST_F(SiblingClients, ADelayBeyondTheDeadlineEndsTheCallAndFreesTheFake) {
  // The reply and the delay are set separately on one script: the delay says when, the reply says
  // what.
  alert_.script.CountAlert.Reply({});
  alert_.script.CountAlert.Delay(std::chrono::minutes(10));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  auto res = alerts_->CountAlert(&ctx, {});
  EXPECT_EQ(res.status().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The fake's handler gives the call up rather than waiting out the delay.
  while (alert_.script.CountAlert.Waiting() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The call counts from its arrival, even though its answer was never delivered.
  EXPECT_EQ(alert_.script.CountAlert.Calls(), 1u);
}

// Scripts a failure, sees it, and then resets the service's registry. The failure and the count
// must both be gone, so the next call succeeds with the unscripted answer.
TEST_F(SiblingClients, ResetForgetsScriptsAndRequests) {
  alert_.script.ListAlerts.Fail(grpc::StatusCode::INTERNAL, "down");
  grpc::ClientContext c1;
  EXPECT_FALSE(alerts_->ListAlerts(&c1, {}).ok());
  alert_.Registry().ResetAll();
  // Checked before the second call, which would raise the count again.
  EXPECT_EQ(alert_.script.ListAlerts.Calls(), 0u);
  grpc::ClientContext c2;
  EXPECT_TRUE(alerts_->ListAlerts(&c2, {}).ok());
}

// With keeping off, a script counts calls but stores neither requests nor metadata, so the number
// of calls can grow without storing their messages.
TEST_F(SiblingClients, CountOnlyScriptsCountCallsAndKeepNoRequests) {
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
  // Nothing was kept, so this is a default message with `end` at 0, although 42 was sent three
  // times.
  EXPECT_EQ(alert_.script.CountAlert.LastRequest().end(), 0);

  alert_.Registry().KeepRequestsAll(true);
  grpc::ClientContext ctx;
  EXPECT_TRUE(alerts_->CountAlert(&ctx, req).ok());
  // Three calls from before the switch plus one after it.
  EXPECT_EQ(alert_.script.CountAlert.Calls(), 4u);
  EXPECT_EQ(alert_.script.CountAlert.LastRequest().end(), 42);
}

// Delays the whole service through its registry, gets two different methods waiting at once, and
// lets both go with a single release.
TEST_F(SiblingClients, DelayAllHoldsEveryMethodOfTheService) {
  alert_.Registry().DelayAll(std::chrono::minutes(10));
  // Runs a call on its own thread, because a delayed call blocks its caller. The callable is
  // copied into the thread, as the parameter ends with this lambda.
  auto callInBackground = [&](auto call) {
    return std::thread([call] {
      grpc::ClientContext ctx;
      // Ends the call after a minute when no release comes, well before the 10 minute delay would.
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(1));
      call(&ctx);
    });
  };
  // The result is dropped on purpose; the test looks at the waiting counts.
  std::thread count = callInBackground([&](grpc::ClientContext* ctx) { (void)alerts_->CountAlert(ctx, {}); });
  std::thread list = callInBackground([&](grpc::ClientContext* ctx) { (void)alerts_->ListAlerts(ctx, {}); });
  while (alert_.script.CountAlert.Waiting() == 0 || alert_.script.ListAlerts.Waiting() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Both handlers are known to be waiting here, so the release applies to both.
  alert_.Registry().ReleaseAll();
  count.join();
  list.join();
  // After the joins the calls are over, so no handler may still be counted as waiting.
  EXPECT_EQ(alert_.script.CountAlert.Waiting(), 0u);
  EXPECT_EQ(alert_.script.ListAlerts.Waiting(), 0u);
}

TEST(SiblingClientsUnreachable, CallsFailUnavailableWhereNothingListens) {
  // A port that was free a moment ago: bind a server, note the port, stop it.
  oskel::fakes::FakeLumarchAlert alert;
  // A copy outside the block, because the server that owns the original is destroyed at the end of
  // it.
  std::string address;
  {
    SiblingServer s;
    s.Add(alert);
    s.Start();
    address = s.Address();
  }
  auto client = lv1::NewAlertClient(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  // Bounds the test. Running into it would give DEADLINE_EXCEEDED, which the check below tells
  // apart from a refused connection.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto res = client->CountAlert(&ctx, {});
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(res.status().error_code(), grpc::StatusCode::UNAVAILABLE);
}

// Tests CallUnary directly with a lambda in place of a stub call, so no server takes part.
TEST(CallUnary, AFailedCallDropsWhateverTheResponseHeld) {
  // Fills the message first and fails afterwards; the half-made result must not reach the caller,
  // so response() is null.
  auto filled = oskel::rpc::CallUnary<av1::ID>([](av1::ID* out) {
    out->set_id("x");
    return grpc::Status(grpc::StatusCode::ABORTED, "late");
  });
  EXPECT_FALSE(filled.ok());
  EXPECT_EQ(filled.response(), nullptr);
  EXPECT_EQ(filled.status().error_message(), "late");
  // The counterpart: with an OK status the same kind of message is kept and handed out.
  auto ok = oskel::rpc::CallUnary<av1::ID>([](av1::ID* out) {
    out->set_id("y");
    return grpc::Status::OK;
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.response()->id(), "y");
}

}  // namespace
