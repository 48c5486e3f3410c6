#include "pkg/server/loop_calls.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "api/oskel/v1alpha1/types.h"
#include "test/support/eventually.h"
#include "test/support/snapshot_rows.h"

namespace oskel::server {
namespace {

namespace v1 = ::oskel::io::api::oskel::v1alpha1;
using namespace std::chrono_literals;
using oskel::testing::Eventually;

constexpr char kPrefix[] = "/oskel.io.api.oskel.v1alpha1.Oskel/";

struct Outcome {
  grpc::Status status;
  std::shared_ptr<const rpc::Reply> reply;
};

// What authentication saw of a call.
struct Seen {
  std::string method;
  std::optional<std::string> authorization;
  std::optional<std::chrono::system_clock::time_point> deadline;
};

// The calls on one loop over rows the test hands out; authentication
// records what it sees and decides as the test says.
class LoopCallsTest : public ::testing::Test {
 protected:
  LoopCallsTest() {
    admit_ = [this](rpc::CallContext& ctx, const std::string& method, rpc::Admitted admitted) {
      std::lock_guard lock(mu_);
      seen_.push_back({method, ctx.Metadata("authorization"), ctx.Deadline()});
      if (!later_) return admitted(refusal_);
      deferred_.push_back(std::move(admitted));
    };
  }
  ~LoopCallsTest() override { loops_.Stop(); }

  std::future<Outcome> Call(const std::string& method, gateway::Metadata md = {},
                            std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
                            std::shared_ptr<gateway::CancelSignal> cancel = nullptr) {
    auto done = std::make_shared<std::promise<Outcome>>();
    calls_.Call(
        kPrefix + method, std::make_unique<v1::Empty>(), std::move(md), timeout,
        [done](grpc::Status st, std::shared_ptr<const rpc::Reply> reply) { done->set_value({st, std::move(reply)}); },
        std::move(cancel));
    return done->get_future();
  }
  // Runs `f` on the loop and waits for it.
  template <class F>
  auto OnLoop(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(loops_.at(0), [&task] { task(); });
    return result.get();
  }
  size_t WaitingForAlerts() {
    return OnLoop([this] { return rows_.calls<model::AlertSummary>().size(); });
  }

  EventLoops loops_{1};
  oskel::testing::SnapshotRows rows_;
  config::ThresholdOpt threshold_{0.7f, 0.7f, 0.5f};
  service::SharedReplies shared_;
  service::LoopOskel oskel_{rows_, threshold_, shared_};
  rpc::Admission admit_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  grpc::Status refusal_ = grpc::Status::OK;      // what an admission decides at once
  bool later_ = false;                           // decide later, by hand
  std::vector<rpc::Admitted> deferred_;
  LoopCalls::Options options_ = [] {
    LoopCalls::Options o;
    o.max_reply_size = 64;
    return o;
  }();
  LoopCalls calls_{loops_, {&oskel_}, nullptr, &admit_, options_};
};

TEST_F(LoopCallsTest, RunsTheMethodWithTheCallsMetadataAndDeadline) {
  auto pending = Call("GetAlertSummary", {{"authorization", "Bearer t"}});
  ASSERT_TRUE(Eventually([&] { return WaitingForAlerts() == 1; }));
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].method, std::string(kPrefix) + "GetAlertSummary");
    EXPECT_EQ(seen_[0].authorization, "Bearer t");
    ASSERT_TRUE(seen_[0].deadline);  // the default deadline applies
    EXPECT_GT(*seen_[0].deadline, std::chrono::system_clock::now() + 50s);
  }
  // The read keeps the call's deadline.
  EXPECT_TRUE(OnLoop([this] { return rows_.calls<model::AlertSummary>()[0]->deadline.has_value(); }));
  OnLoop([this] { return rows_.Answer<model::AlertSummary>({1, R"({"info":1})", "[]", {}}); });
  Outcome o = pending.get();
  ASSERT_TRUE(o.status.ok()) << o.status.error_message();
  EXPECT_EQ(static_cast<const v1::GetAlertSummaryResponse&>(o.reply->message()).alert_count().at("info"), 1);
}

// As over the port: the method's own error reaches the caller; a caller past
// its deadline or gone gets that status whatever the method answered; a
// reply over the send limit is refused; a caller gone before the call runs
// costs no read.
TEST_F(LoopCallsTest, FailuresAsOverThePort) {
  auto failing = Call("GetAlertSummary");
  ASSERT_TRUE(Eventually([&] { return WaitingForAlerts() == 1; }));
  OnLoop([this] { return rows_.Fail<model::AlertSummary>(client::db::NotFoundError()); });
  Outcome o = failing.get();
  EXPECT_EQ(o.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(o.status.error_message(), "record not found");
  EXPECT_FALSE(o.reply);

  auto late = Call("GetAlertSummary", {}, 50ms);
  ASSERT_TRUE(Eventually([&] { return WaitingForAlerts() == 1; }));
  const auto deadline = OnLoop([this] { return *rows_.calls<model::AlertSummary>()[0]->deadline; });
  ASSERT_TRUE(Eventually([&] { return std::chrono::steady_clock::now() > deadline; }));
  OnLoop([this] { return rows_.Answer<model::AlertSummary>({2, "{}", "[]", {}}); });
  o = late.get();
  EXPECT_EQ(o.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << o.status.error_message();
  EXPECT_FALSE(o.reply);

  auto leaving = std::make_shared<gateway::CancelSignal>();
  auto gone = Call("GetAlertSummary", {}, std::nullopt, leaving);
  ASSERT_TRUE(Eventually([&] { return WaitingForAlerts() == 1; }));
  leaving->Cancel();
  o = gone.get();
  EXPECT_EQ(o.status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(o.status.error_message(), "context canceled");
  EXPECT_EQ(OnLoop([this] { return rows_.Answer<model::AlertSummary>({3, "{}", "[]", {}}); }), 0);

  auto big = Call("GetAlertSummary");
  ASSERT_TRUE(Eventually([&] { return WaitingForAlerts() == 1; }));
  OnLoop([this] {
    return rows_.Answer<model::AlertSummary>({4, "{}", R"([")" + std::string(100, 'x') + R"("])", {}});
  });
  o = big.get();
  EXPECT_EQ(o.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(o.status.error_message().rfind("Sent message larger than max (", 0), 0u) << o.status.error_message();
  EXPECT_FALSE(o.reply);

  const size_t admitted = [&] {
    std::lock_guard lock(mu_);
    return seen_.size();
  }();
  auto left = std::make_shared<gateway::CancelSignal>();
  left->Cancel();
  o = Call("GetAlertSummary", {}, std::nullopt, left).get();
  EXPECT_EQ(o.status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(WaitingForAlerts(), 0u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_.size(), admitted);  // not even authenticated
}

// The call goes on once admitted, also when the decision comes later from
// another thread (then on the call's loop); a refusal ends it with the
// refusal, before anything is read.
TEST_F(LoopCallsTest, AdmissionDecidesNowOrLater) {
  {
    std::lock_guard lock(mu_);
    refusal_ = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "method not allowed");
  }
  Outcome o = Call("GetAlertSummary").get();
  EXPECT_EQ(o.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(o.status.error_message(), "method not allowed");
  EXPECT_EQ(WaitingForAlerts(), 0u);

  {
    std::lock_guard lock(mu_);
    later_ = true;
  }
  auto admitted = Call("GetAlertSummary");
  auto refused = Call("GetAlertSummary");
  auto decisions = [this] {
    std::lock_guard lock(mu_);
    return deferred_.size();
  };
  ASSERT_TRUE(Eventually([&] { return decisions() == 2; }));
  EXPECT_EQ(WaitingForAlerts(), 0u);  // nothing runs before the decision
  std::thread([this] {
    std::lock_guard lock(mu_);
    deferred_[0](grpc::Status::OK);
    deferred_[1](grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Request unauthenticated with bearer"));
  }).join();
  o = refused.get();
  EXPECT_EQ(o.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  ASSERT_TRUE(Eventually([&] { return WaitingForAlerts() == 1; }));
  OnLoop([this] { return rows_.Answer<model::AlertSummary>({1, "{}", "[]", {}}); });
  o = admitted.get();
  EXPECT_TRUE(o.status.ok()) << o.status.error_message();
}

// A method no loop serves is answered where it arrives: not authenticated,
// not read, not posted anywhere.
TEST_F(LoopCallsTest, MethodsNoLoopServesAreUnimplemented) {
  EXPECT_TRUE(calls_.Serves(std::string(kPrefix) + "GetAlertSummary"));
  EXPECT_FALSE(calls_.Serves(std::string(kPrefix) + "GetFooterThemeConfig"));  // no theme service here
  EXPECT_FALSE(calls_.Serves("/trevik.io.api.core.v1alpha1.Core/ListPods"));
  for (const std::string& method : {std::string(kPrefix) + "GetFooterThemeConfig", std::string("/a.B/C")}) {
    std::optional<Outcome> o;
    calls_.Call(method, std::make_unique<v1::Empty>(), {}, std::nullopt,
                [&o](grpc::Status st, std::shared_ptr<const rpc::Reply> reply) { o = Outcome{st, std::move(reply)}; });
    ASSERT_TRUE(o) << method << " was not answered at once";
    EXPECT_EQ(o->status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(o->status.error_message(), "unknown method " + method);
  }
  std::lock_guard lock(mu_);
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace oskel::server
