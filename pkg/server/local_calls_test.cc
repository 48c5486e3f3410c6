/*
 * Drives LocalCalls against a real DescribedService whose handler, Echo, reports back what reached
 * it. The fixture's Call turns the callback into a blocking result through a promise, with a new
 * pool for each call. Metadata keys steer the handler, so one method yields success, failure, a
 * late answer and an oversized reply. The interceptor and the `ran` flag show how far a call got.
 */
#include "pkg/server/local_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/oskel/v1alpha1/service.h"
#include "oskel/v1alpha1/oskel.pb.h"

namespace oskel::server {
namespace {

namespace v1 = ::oskel::io::api::oskel::v1alpha1;
using namespace std::chrono_literals;

// Answers GetVersion with what the call carried; "sleep" in the metadata
// makes it take 300 ms, "big" makes the reply 4 KiB, "fail" fails it.
class Echo : public v1::UnimplementedOskelServer {
 public:
  rpc::Result<v1::VersionInfo> GetVersion(rpc::CallContext& ctx, const v1::Empty&) override {
    // Set before the sleep and the failure, so a slow or failed call counts as run too.
    ran = true;
    if (ctx.Metadata("sleep")) std::this_thread::sleep_for(300ms);
    if (ctx.Metadata("fail")) return rpc::Result<v1::VersionInfo>::Err(grpc::Status(grpc::StatusCode::NOT_FOUND, "no"));
    auto out = std::make_unique<v1::VersionInfo>();
    // "-" stands for no authorization, so a lost header shows up in the reply instead of an empty
    // field.
    out->set_git_version(ctx.Metadata("authorization").value_or("-"));
    out->set_platform(ctx.Deadline() ? "deadline" : "none");
    if (ctx.Metadata("big")) out->set_compiler(std::string(4096, 'x'));
    return rpc::Result<v1::VersionInfo>::Ok(std::move(out));
  }
  // Atomic because a pool thread writes it while the test's thread resets and reads it.
  std::atomic<bool> ran{false};
};

struct Outcome {
  grpc::Status status;
  std::string reply;
};

class LocalCallsTest : public ::testing::Test {
 protected:
  // The interceptor notes the full method name and passes the call on unchanged. `service_` is
  // declared after `impl_` and `method_`, which it refers to, so it is built last and destroyed
  // first.
  LocalCallsTest()
      : service_(v1::Oskel_serviceDesc, &impl_,
                 [this](rpc::CallContext& c, const google::protobuf::Message& r, const rpc::UnaryServerInfo& i,
                        const rpc::UnaryHandler& next) {
                   method_ = i.full_method;
                   return next(c, r);
                 }) {}

  Outcome Call(const gateway::Metadata& md, std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
               std::shared_ptr<gateway::CancelSignal> cancel = nullptr) {
    LocalCalls::Options o;
    o.threads = 2;
    // Small enough that the 4096-byte "big" reply exceeds it while the ordinary ones fit.
    o.max_reply_size = 1024;
    LocalCalls calls(service_, o);
    std::promise<Outcome> done;
    calls.Call(
        "/oskel.io.api.oskel.v1alpha1.Oskel/GetVersion", v1::Empty().SerializeAsString(), md, timeout,
        [&done](grpc::Status st, std::string reply, gateway::ServerMetadata) { done.set_value({st, reply}); },
        cancel);
    // Blocks until `done` has been called, so callers can check `method_` and `ran` straight
    // after.
    return done.get_future().get();
  }

  Echo impl_;
  std::string method_;
  rpc::DescribedService service_;
};

TEST_F(LocalCallsTest, RunsTheServiceWithTheCallsMetadataAndDeadline) {
  // The key goes in capitalized and Echo asks for it in lower case, so this also checks that case
  // makes no difference.
  Outcome o = Call({{"Authorization", "Bearer t"}});
  ASSERT_TRUE(o.status.ok()) << o.status.error_message();
  v1::VersionInfo reply;
  ASSERT_TRUE(reply.ParseFromString(o.reply));
  EXPECT_EQ(reply.git_version(), "Bearer t");
  EXPECT_EQ(reply.platform(), "deadline");  // the default deadline applies
  EXPECT_EQ(method_, "/oskel.io.api.oskel.v1alpha1.Oskel/GetVersion");
}

TEST_F(LocalCallsTest, FailuresAsOverThePort) {
  struct Case {
    const char* name;
    gateway::Metadata md;
    std::optional<std::chrono::nanoseconds> timeout;
    bool cancelled;
    grpc::StatusCode code;
    bool runs;
  };
  // `runs` tells the two checks apart: the sleeper is started within its 50 ms and found late
  // after 300 ms, while the cancelled call is stopped before the handler.
  const Case cases[] = {
      {"handler error", {{"fail", "1"}}, std::nullopt, false, grpc::StatusCode::NOT_FOUND, true},
      {"past the deadline", {{"sleep", "1"}}, 50ms, false, grpc::StatusCode::DEADLINE_EXCEEDED, true},
      {"reply over the limit", {{"big", "1"}}, std::nullopt, false, grpc::StatusCode::RESOURCE_EXHAUSTED, true},
      {"caller gone", {}, std::nullopt, true, grpc::StatusCode::CANCELLED, false},
  };
  for (const auto& c : cases) {
    // The cases share one Echo, so the flag of the previous case has to be cleared.
    impl_.ran = false;
    auto cancel = std::make_shared<gateway::CancelSignal>();
    if (c.cancelled) cancel->Cancel();
    Outcome o = Call(c.md, c.timeout, cancel);
    EXPECT_EQ(o.status.error_code(), c.code) << c.name << ": " << o.status.error_message();
    EXPECT_TRUE(o.reply.empty()) << c.name;
    EXPECT_EQ(impl_.ran.load(), c.runs) << c.name;
  }
}

}  // namespace
}  // namespace oskel::server
