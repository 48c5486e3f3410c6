/*
 * Runs the Oskel service end to end: a typed client calls a real gRPC server on the loopback
 * address, and a small implementation records what reached it. Start must come first in each
 * fixture test, because it builds the server, the channel and the client in that order. A call
 * then passes through decoding, the optional interceptor and the implementation, and the tests
 * compare the returned status with the recorded state. The last test needs no server and compares
 * the service descriptor with the compiled schema.
 */
#include "api/oskel/v1alpha1/service.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <gtest/gtest.h>

#include <atomic>

#include "google/api/annotations.pb.h"

namespace {

namespace v1 = oskel::io::api::oskel::v1alpha1;
namespace rpc = oskel::rpc;

// Supplies two methods; the rest stay Unimplemented.
class PartialServer : public v1::UnimplementedOskelServer {
 public:
  rpc::Result<v1::VersionInfo> GetVersion(rpc::CallContext&, const v1::Empty&) override {
    ++calls;
    auto r = std::make_unique<v1::VersionInfo>();
    r->set_git_version("v1.2.3");
    return rpc::Result<v1::VersionInfo>::Ok(std::move(r));
  }
  // The request type picks the outcome: BY_POD gives NOT_FOUND, and other values give an empty
  // successful response. The type and user are recorded before that choice, so a failed call
  // leaves its trace too.
  rpc::Result<v1::GetPodSummaryResponse> GetPodSummary(rpc::CallContext& ctx, const v1::GetPodSummaryRequest& req) override {
    ++calls;
    last_type = req.type();
    // Get yields null when no interceptor stored a user, and last_user then keeps its old value.
    if (const auto* who = ctx.Get<std::string>("user")) last_user = *who;
    if (req.type() == v1::BY_POD)
      return rpc::Result<v1::GetPodSummaryResponse>::Err(grpc::Status(grpc::StatusCode::NOT_FOUND, "record not found"));
    return rpc::Result<v1::GetPodSummaryResponse>::Ok(std::make_unique<v1::GetPodSummaryResponse>());
  }
  // Atomic because handlers run on server threads while the test thread reads the count.
  std::atomic<int> calls{0};
  // Starts at -1 so that a request of type zero can be told from no request at all.
  int last_type = -1;
  std::string last_user;
};

class OskelServiceTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void Start(rpc::UnaryServerInterceptor interceptor) {
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system choose a free port, so parallel runs don't collide. The number is
    // written to port during BuildAndStart, which is why the channel is created after it.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    service_ = v1::RegisterOskelServer(b, &impl_, std::move(interceptor));
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    client_ = v1::NewOskelClient(channel_);
  }
  void TearDown() override {
    // The server is null when Start did not run or could not build it.
    if (server_) server_->Shutdown();
  }
  // A ClientContext serves one call only, so each call takes a new one. As a temporary it lives to
  // the end of the full expression, which covers the blocking call.
  static std::unique_ptr<grpc::ClientContext> Ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    // Makes a call wait for the connection instead of failing at once while the channel is still
    // connecting; the deadline bounds that wait.
    c->set_wait_for_ready(true);
    return c;
  }

  // Members are destroyed in reverse order, so the server goes before the service and the
  // implementation it borrows. Keep these two above server_.
  PartialServer impl_;
  std::unique_ptr<rpc::DescribedService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::OskelClient> client_;
};

TEST_F(OskelServiceTest, UnimplementedMethodsAnswerWithTheirNames) {
  Start(nullptr);
  auto ok = client_->GetVersion(Ctx().get(), v1::Empty());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.response()->git_version(), "v1.2.3");

  struct Case {
    std::function<grpc::Status()> call;
    const char* text;
  };
  auto c = client_.get();
  const Case cases[] = {
      {[c] { return c->ListProducts(Ctx().get(), v1::Empty()).status(); }, "method ListProducts not implemented"},
      {[c] { return c->GetResourceSummary(Ctx().get(), v1::Empty()).status(); }, "method GetResourceSummary not implemented"},
      {[c] { return c->GetAlertSummary(Ctx().get(), v1::Empty()).status(); }, "method GetAlertSummary not implemented"},
      {[c] { return c->GetResourceUsage(Ctx().get(), v1::GetResourceUsageRequest()).status(); },
       "method GetResourceUsage not implemented"},
      {[c] { return c->GetFooterThemeConfig(Ctx().get(), v1::Empty()).status(); },
       "method GetFooterThemeConfig not implemented"},
  };
  for (const auto& k : cases) {
    grpc::Status st = k.call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), k.text);
  }
}

// A handler's error must arrive with code and message unchanged and with a null response, so
// callers have to check ok() before using the response.
TEST_F(OskelServiceTest, ClientErrorCarriesServerStatusAndNoResponse) {
  Start(nullptr);
  v1::GetPodSummaryRequest req;
  req.set_type(v1::BY_POD);
  auto r = client_->GetPodSummary(Ctx().get(), req);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.response(), nullptr);
  EXPECT_EQ(r.status().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(r.status().error_message(), "record not found");
  // An empty payload decodes to the zero view.
  ASSERT_TRUE(client_->GetPodSummary(Ctx().get(), v1::GetPodSummaryRequest()).ok());
  EXPECT_EQ(impl_.last_type, v1::BY_NAMESPACE);
}

TEST_F(OskelServiceTest, InterceptorSeesFullMethodAndMayStopTheCall) {
  std::vector<std::string> seen;
  // Guards seen, which the interceptor fills on server threads and the test reads on its own.
  std::mutex mu;
  Start(rpc::ChainUnaryInterceptors({
      [&](rpc::CallContext& ctx, const google::protobuf::Message& req, const rpc::UnaryServerInfo& info,
          const rpc::UnaryHandler& next) {
        {
          std::lock_guard l(mu);
          // Recorded before the permission check, so the denied call also appears in the expected
          // list below.
          seen.push_back(info.full_method);
        }
        EXPECT_EQ(info.server, &impl_);
        // Returning without calling next ends the chain: neither the second interceptor nor the
        // implementation runs, and calls stays 0.
        if (info.full_method == "/oskel.io.api.oskel.v1alpha1.Oskel/GetFooterThemeConfig")
          return rpc::MessageResult::Err(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "method not allowed"));
        // The context is shared along the chain, so this value reaches the second interceptor and
        // then GetPodSummary, which copies it to last_user.
        ctx.Set<std::string>("user", "alice");
        return next(ctx, req);
      },
      [&](rpc::CallContext& ctx, const google::protobuf::Message& req, const rpc::UnaryServerInfo&,
          const rpc::UnaryHandler& next) {
        EXPECT_NE(ctx.Get<std::string>("user"), nullptr);  // runs after the first
        return next(ctx, req);
      },
  }));
  auto denied = client_->GetFooterThemeConfig(Ctx().get(), v1::Empty());
  EXPECT_EQ(denied.status().error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(impl_.calls.load(), 0);

  ASSERT_TRUE(client_->GetPodSummary(Ctx().get(), v1::GetPodSummaryRequest()).ok());
  EXPECT_EQ(impl_.last_user, "alice");
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"/oskel.io.api.oskel.v1alpha1.Oskel/GetFooterThemeConfig",
                                            "/oskel.io.api.oskel.v1alpha1.Oskel/GetPodSummary"}));
}

TEST_F(OskelServiceTest, UndecodablePayloadReachesNeitherInterceptorNorImplementation) {
  std::atomic<int> intercepted{0};
  Start([&](rpc::CallContext& ctx, const google::protobuf::Message& req, const rpc::UnaryServerInfo&,
            const rpc::UnaryHandler& next) {
    ++intercepted;
    return next(ctx, req);
  });
  // The typed client can only send well-formed messages, so the generic stub is used to put raw
  // bytes on the wire.
  grpc::GenericStub stub(channel_);
  // The explicit size fixes the payload at six bytes, all used by the tag and the length, so no
  // content follows.
  const std::string garbage("\x0a\xff\xff\xff\xff\x0f", 6);  // length-delimited field running past the end
  grpc::Slice slice(garbage);
  grpc::ByteBuffer in(&slice, 1), out;
  auto ctx = Ctx();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  stub.UnaryCall(ctx.get(), "/oskel.io.api.oskel.v1alpha1.Oskel/GetPodSummary", grpc::StubOptions(), &in, &out,
                 [&](grpc::Status s) {
                   std::lock_guard l(mu);
                   status = s;
                   done = true;
                   cv.notify_one();
                 });
  std::unique_lock l(mu);
  // The callback runs on another thread and may finish before this wait starts; the predicate
  // covers that case and spurious wakeups.
  cv.wait(l, [&] { return done; });
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(intercepted.load(), 0);
  EXPECT_EQ(impl_.calls.load(), 0);
}

TEST(OskelServiceDesc, ListsTheSevenMethodsInOrder) {
  const auto& d = v1::Oskel_serviceDesc;
  EXPECT_EQ(d.service_name, "oskel.io.api.oskel.v1alpha1.Oskel");
  EXPECT_EQ(d.metadata, "oskel/v1alpha1/oskel.proto");
  EXPECT_TRUE(d.streams.empty());
  std::vector<std::string> names;
  for (const auto& m : d.methods) names.push_back(m.method_name);
  EXPECT_EQ(names, (std::vector<std::string>{"GetVersion", "ListProducts", "GetResourceSummary", "GetPodSummary",
                                             "GetAlertSummary", "GetResourceUsage", "GetFooterThemeConfig"}));
  // The schema's method order and HTTP rules agree with the descriptor.
  const auto* svc = v1::VersionInfo::descriptor()->file()->FindServiceByName("Oskel");
  ASSERT_NE(svc, nullptr);
  // Fatal on a mismatch, because the loop below indexes seven methods.
  ASSERT_EQ(svc->method_count(), 7);
  const char* paths[] = {"version", "products", "resource/summary", "resource/pods", "alert/summary", "resource/usage",
                         "themes/footer-theme"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(svc->method(i)->name(), names[static_cast<size_t>(i)]);
    const auto& rule = svc->method(i)->options().GetExtension(google::api::http);
    // get() is empty when the rule uses another HTTP verb, so this checks the verb as well as the
    // path. For i = 3, GetPodSummary must map to /apis/oskel.io/v1alpha1/resource/pods.
    EXPECT_EQ(rule.get(), std::string("/apis/oskel.io/v1alpha1/") + paths[i]);
    EXPECT_TRUE(rule.body().empty());
    EXPECT_EQ(rule.additional_bindings_size(), 0);
  }
}

}  // namespace
