#include "pkg/server/server.h"
#include "pkg/server/server_test_fixture.h"
#include "pkg/server/event_loops.h"
#include "pkg/server/http2_bounds.h"
#include "pkg/server/memory.h"
#include "platform/net/h2_guard.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <soci/soci.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <malloc.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/oskel/v1alpha1/service.h"
#include "pkg/client/db/connect.h"
#include "pkg/db/oskel_domain.h"
#include "platform/gateway/http_server.h"
#include "test/support/databases.h"
#include "test/support/eventually.h"
#include "test/support/h2_frames.h"
#include "test/support/free_port.h"
#include "test/support/http_get.h"
#include "test/fakes/sibling/pravix_server_fake.h"
#include "test/fakes/kube/fake_apiserver.h"
#include "test/support/test_roles.h"
#include "pkg/auth/auth.h"
#include "test/support/test_tokens.h"
#include <filesystem>
#include <fstream>

namespace oskel::server {
namespace {

namespace v1 = ::oskel::io::api::oskel::v1alpha1;
using boost::asio::ip::tcp;

using oskel::testing::HttpGet;


TEST_P(ServerTest, RestAndGrpcOnOnePort) {
  ConnectMigrated();
  StartServer();
  // An empty usage table answers the thresholds alone, every member shown.
  auto usage = HttpGet(port_, "/apis/oskel.io/v1alpha1/resource/usage");
  ASSERT_EQ(usage.status, 200) << usage.body;
  auto j = nlohmann::json::parse(usage.body);
  EXPECT_EQ(j["thresholds"], nlohmann::json::parse("[0.5,0.7]"));
  for (const char* k : {"cpu", "memory", "pod", "disk"}) EXPECT_TRUE(j.contains(k) && j[k].is_null()) << k;

  auto missing = HttpGet(port_, "/apis/oskel.io/v1alpha1/resource/summary");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(nlohmann::json::parse(missing.body)["message"], "record not found");

  model::Time now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto domain = db::NewOskelDomain();
  auto ctx = client::db::Context::Background();
  ASSERT_TRUE(domain->Products(ctx)->Create({0, R"([{"id":1},{"id":7},{"id":2},{"id":8}])", now}).error.Ok());
  ASSERT_TRUE(domain->PodSummary(ctx)
                  ->Create({0, "null", "null", R"([{"cluster":"c","namespace":"n","pod":"p","pod_count":{"total":1}}])", now})
                  .error.Ok());
  auto products = HttpGet(port_, "/apis/oskel.io/v1alpha1/products", "Accept-Language: en-US\r\n");
  ASSERT_EQ(products.status, 200) << products.body;
  auto items = nlohmann::json::parse(products.body)["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["title"], "Global management");
  EXPECT_EQ(items[2]["id"], "ZORBEK");

  for (const char* q : {"?type=BY_POD", "?type=2"}) {
    auto pods = HttpGet(port_, std::string("/apis/oskel.io/v1alpha1/resource/pods") + q);
    ASSERT_EQ(pods.status, 200) << pods.body;
    EXPECT_EQ(nlohmann::json::parse(pods.body)["items"][0]["pod"], "p");
  }
  EXPECT_EQ(HttpGet(port_, "/apis/oskel.io/v1alpha1/resource/pods?type=3").status, 400);

  // A gRPC client on the same port reaches the gRPC side.
  auto client = v1::NewOskelClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  v1::GetPodSummaryRequest bad;
  bad.set_type(static_cast<v1::displayType>(3));
  auto r = client->GetPodSummary(&c, bad);
  EXPECT_EQ(r.status().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(r.status().error_message(), "unsupported view");
}

TEST_P(ServerTest, StartsBeforeTheTablesExist) {
  StartServer();
  EXPECT_EQ(HttpGet(port_, "/apis/oskel.io/v1alpha1/alert/summary").status, 500);
  ConnectMigrated();
  EXPECT_EQ(HttpGet(port_, "/apis/oskel.io/v1alpha1/alert/summary").status, 500);  // still empty
  auto usage = HttpGet(port_, "/apis/oskel.io/v1alpha1/resource/usage");
  EXPECT_EQ(usage.status, 200);
}

// A method of another service linked into the program, and one of no schema
// at all, are answered UNIMPLEMENTED over gRPC.
TEST_P(ServerTest, MethodsOfOtherServicesAreUnimplemented) {
  StartServer();
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  struct Case {
    std::string method;
    std::string message;
  };
  const std::string linked = "/v1alpha1.theme.Theme/GetFooterThemeConfig";
  for (const Case& c : {Case{linked, "unknown method " + linked}, Case{"/no.Such/Method", ""}}) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::Slice no_bytes("");
    grpc::ByteBuffer empty(&no_bytes, 1), reply;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, c.method, grpc::StubOptions(), &empty, &reply, [&done](grpc::Status st) { done.set_value(st); });
    grpc::Status st = done.get_future().get();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.method << ": " << st.error_message();
    EXPECT_EQ(st.error_message(), c.message) << c.method;
  }
}

// Deadlines beyond what PostgreSQL's statement timeout holds (597 hours),
// beyond what 64-bit nanoseconds hold (2562048 hours), and the largest gRPC
// allows: the reads are bounded by what each database accepts, or not at all.
TEST_P(ServerTest, FarDeadlinesAreServed) {
  ConnectMigrated();
  StartServer();
  const std::string path = "/apis/oskel.io/v1alpha1/resource/usage";
  for (const char* timeout : {"597H", "8760H", "2562048H", "99999999H", "5S"}) {
    auto r = HttpGet(port_, path, std::string("Grpc-Timeout: ") + timeout + "\r\n");
    EXPECT_EQ(r.status, 200) << timeout << ": " << r.body;
  }
  auto client = v1::NewOskelClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  for (int64_t hours : {int64_t{597}, int64_t{8760}, int64_t{2562048}, int64_t{99999999}}) {
    grpc::ClientContext c;
    c.set_deadline(gpr_timespec{now + hours * 3600, 0, GPR_CLOCK_REALTIME});
    auto r = client->GetResourceUsage(&c, v1::GetResourceUsageRequest());
    EXPECT_TRUE(r.ok()) << hours << "H: " << r.status().error_code() << " " << r.status().error_message();
  }
}

TEST_P(ServerTest, StartUpFailures) {
  {
    // The port is taken.
    boost::asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port_)));
    oskelServer s(opt_);
    auto r = s.Server();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(std::to_string(port_)), std::string::npos) << r.error();
  }
  {
    // Without skipAuth a server never admits calls unchecked.
    opt_.SkipAuth = false;
    oskelServer s(opt_);
    auto r = s.Server();
    ASSERT_FALSE(r.ok());
  }
}

// A server program linked without the HTTP/2 guard's socket calls stops at
// its start, status 1, saying why, before it listens or reads its
// configuration; this program has them.
TEST(ServerStart, StopsWhenTheHttp2GuardIsNotInPlace) {
  EXPECT_EQ(oskel::server::Http2GuardMissing(), "");
  FILE* p = ::popen(OSKEL_UNGUARDED_PROBE " 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_NE(out.find("the HTTP/2 guard is not in place"), std::string::npos) << out;
}

// Without skipAuth: tokens verified with the configured key, roles from the
// workspace SDK fed by the Kubernetes API server.
TEST_P(ServerTest, AuthenticatesRestAndGrpcCalls) {
  namespace fake = oskel::fakes::kube;
  namespace wt = oskel::pravix::wssdk::testing;
  fake::FakeApiServer kube;
  wt::ServeGlobalRoles(kube, {{"root", {"viewer", "Trevik Owner"}}, {"lower", {"admin"}}});
  const std::string kubeconfig = ::testing::TempDir() + "/server_kubeconfig_" + std::to_string(getpid());
  {
    std::ofstream f(kubeconfig);
    f << "apiVersion: v1\nkind: Config\ncurrent-context: t\nclusters:\n- name: c\n  cluster:\n    server: " << kube.URL()
      << "\ncontexts:\n- name: t\n  context:\n    cluster: c\n    user: u\nusers:\n- name: u\n  user: {}\n";
  }
  setenv("KUBECONFIG", kubeconfig.c_str(), 1);
  setenv("OSKEL_TOKEN_SECRET", wt::kTestSecret.c_str(), 1);
  opt_.SkipAuth = false;
  ConnectMigrated();
  StartServer();  // the version route needs no token

  const std::string path = "/apis/oskel.io/v1alpha1/resource/usage";
  auto bearer = [](const std::string& scheme, const std::string& user) {
    return "Authorization: " + scheme + " " + wt::UserToken(user) + "\r\n";
  };
  // The SDK starts beside the server: a call that comes before its start
  // has begun answers "sdk has not been started".
  std::string other;  // an answer that is neither
  const bool rootServed = oskel::testing::Eventually([&] {
    auto r = HttpGet(port_, path, bearer("Bearer", "root"));
    if (r.status == 200) return true;
    if (r.body.find("sdk has not been started") == std::string::npos) other = std::to_string(r.status) + " " + r.body;
    return !other.empty();
  });
  ASSERT_TRUE(other.empty()) << other;
  EXPECT_TRUE(rootServed);
  auto lower = HttpGet(port_, path, bearer("Bearer", "lower"));
  EXPECT_EQ(lower.status, 403);
  EXPECT_EQ(nlohmann::json::parse(lower.body)["message"], "method not allowed");
  auto none = HttpGet(port_, path);
  EXPECT_EQ(none.status, 401);
  EXPECT_NE(none.headers.find("WWW-Authenticate"), std::string::npos) << none.headers;
  EXPECT_EQ(HttpGet(port_, path, "Authorization: Bearer a.b.c\r\n").status, 500);
  auto lowercase = HttpGet(port_, path, bearer("bearer", "root"));
  EXPECT_EQ(lowercase.status, 500);
  EXPECT_NE(lowercase.body.find("failed to get pravix role for user root"), std::string::npos) << lowercase.body;

  auto client = v1::NewOskelClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  c.AddMetadata("authorization", "Bearer " + wt::UserToken("root"));
  EXPECT_TRUE(client->GetResourceUsage(&c, v1::GetResourceUsageRequest()).ok());

  if (auto sdk = oskel::auth::PravixSdk()) sdk->Stop();
  oskel::auth::PublishPravixSdk(nullptr);
  unsetenv("KUBECONFIG");
  unsetenv("OSKEL_TOKEN_SECRET");
}

// Threads of this process, leaving out gRPC's shared pools (its executor,
// timer threads and event engine), which start lazily up to fixed sizes and
// serve the test's own client as much as the server. A pool that grows with
// calls in flight, such as the synchronous server's, is counted.
int Threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name.rfind("default-executo", 0) == 0 || name.rfind("grpc_global_tim", 0) == 0 ||
        name.rfind("event_engine", 0) == 0 || name.rfind("resolver-execut", 0) == 0)
      continue;
    ++n;
  }
  return n;
}

// Footer-theme calls waiting on the theme service hold no thread of ours:
// many are in flight at once while other calls are answered, a caller that
// goes away cancels its call, and what the service answers (its reply or its
// error) reaches every caller, over REST and gRPC.
TEST_P(ServerTest, FooterThemeCallsWaitOnTheirServiceTogether) {
  auto& footer = fake_.theme.script.GetFooterThemeConfig;
  footer.Hang();
  StartServer();
  const std::string route = "/apis/oskel.io/v1alpha1/themes/footer-theme";
  constexpr int kCalls = 32;
  std::vector<std::future<oskel::testing::HttpAnswer>> waiting;
  for (int i = 0; i < kCalls; ++i)
    waiting.push_back(std::async(std::launch::async, [this, route] { return HttpGet(port_, route); }));
  EXPECT_TRUE(oskel::testing::Eventually([&] { return footer.Calls() == kCalls; }, std::chrono::seconds(10)))
      << footer.Calls() << " of " << kCalls << " calls reached the theme service";
  EXPECT_EQ(HttpGet(port_, "/apis/oskel.io/v1alpha1/version").status, 200);
  // A caller that goes away cancels its call to the theme service.
  {
    boost::asio::io_context io;
    std::vector<tcp::socket> leaving;
    for (int i = 0; i < 8; ++i) leaving.push_back(StartGet(io, port_, route));
    EXPECT_TRUE(oskel::testing::Eventually([&] { return footer.Waiting() == kCalls + 8; }, std::chrono::seconds(10)))
        << footer.Waiting();
  }
  EXPECT_TRUE(oskel::testing::Eventually([&] { return footer.Waiting() == kCalls; }, std::chrono::seconds(10)))
      << footer.Waiting() << " calls still wait at the theme service";
  footer.Release();  // the waiting calls fail CANCELLED
  for (auto& w : waiting) EXPECT_EQ(w.get().status, 499);

  v1alpha1::theme::GetFooterThemeConfigResponse theme;
  theme.set_id("7");
  theme.set_name("dark");
  theme.set_css("footer{color:#111}");
  footer.Reply(theme);
  // The caller's credentials are not passed on to the theme service.
  auto rest = HttpGet(port_, route, "Authorization: Bearer secret\r\n");
  EXPECT_EQ(rest.status, 200);
  EXPECT_EQ(nlohmann::json::parse(rest.body).value("css", ""), "footer{color:#111}") << rest.body;
  ASSERT_FALSE(footer.Metadata().empty());
  for (const auto& md : footer.Metadata()) EXPECT_EQ(md.count("authorization"), 0u);
  auto client = v1::NewOskelClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto r = client->GetFooterThemeConfig(&ctx, v1::Empty());
    ASSERT_TRUE(r.ok()) << r.status().error_message();
    EXPECT_EQ(r.response()->id(), "7");
    EXPECT_EQ(r.response()->name(), "dark");
  }
  footer.Fail(grpc::StatusCode::NOT_FOUND, "no footer theme");
  EXPECT_EQ(HttpGet(port_, route).status, 404);
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto r = client->GetFooterThemeConfig(&ctx, v1::Empty());
    EXPECT_EQ(r.status().error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(r.status().error_message(), "no footer theme");
  }
}

// Calls waiting on a locked table hold no thread and no other call: the
// version and another table answer at once, and the waiting calls are
// answered once the lock goes, each by a read begun after it came.
TEST_P(ServerTest, ALockedTableDelaysOnlyTheCallsThatReadIt) {
  ConnectMigrated();
  model::Time now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto domain = db::NewOskelDomain();
  auto ctx = client::db::Context::Background();
  ASSERT_TRUE(domain->AlertSummary(ctx)->Create({0, R"({"critical":1})", "[]", now}).error.Ok());
  ASSERT_TRUE(domain->Products(ctx)->Create({0, R"([{"id":1}])", now}).error.Ok());
  StartServer();

  const bool pg = GetParam().name == "postgres";
  auto lock = std::make_unique<AlertTableLock>(pg);
  ASSERT_EQ(lock->Error(), "");
  boost::asio::io_context io;
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 100; ++i) waiting.push_back(StartGet(io, port_, "/apis/oskel.io/v1alpha1/alert/summary"));
  // The connections take the loops in turn: every loop's read of the table
  // waits on the lock.
  const long long loops = std::min(EventLoops::DefaultCount(), 100);
  long long blocked = 0;
  EXPECT_TRUE(oskel::testing::Eventually([&] { return (blocked = SessionsWaitingOnALock(pg)) == loops; }))
      << blocked << " of " << loops << " reads wait on the lock";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpGet(port_, "/apis/oskel.io/v1alpha1/version").status, 200);
  EXPECT_EQ(HttpGet(port_, "/apis/oskel.io/v1alpha1/products").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  lock.reset();
  for (auto& s : waiting) {
    const std::string answer = ReadAll(s);
    ASSERT_GT(answer.size(), 12u);
    EXPECT_EQ(answer.substr(9, 3), "200") << answer;
  }
}

// Many gRPC calls in flight on few connections, as real clients send them:
// every call is answered and the process runs no more threads for it.
TEST_P(ServerTest, MultiplexedGrpcCallsKeepTheThreadCount) {
  ConnectMigrated();
  model::Time now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto domain = db::NewOskelDomain();
  auto ctx = client::db::Context::Background();
  ASSERT_TRUE(domain->ResourceSummary(ctx)
                  ->Create({0, R"({"total":3})", 2, R"({"total":4})", R"({"total":5})", "[]", now})
                  .error.Ok());
  StartServer();

  constexpr int kChannels = 64, kStreams = 8;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (int i = 0; i < kChannels; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("grpc.channel_id", i);  // a connection each
    channels.push_back(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                                 grpc::InsecureChannelCredentials(), args));
    stubs.push_back(std::make_unique<grpc::GenericStub>(channels.back()));
  }
  const std::string method = "/oskel.io.api.oskel.v1alpha1.Oskel/GetResourceSummary";
  grpc::Slice nothing("");
  grpc::ByteBuffer empty(&nothing, 1);
  // One round: every stream of every channel makes a call at once.
  auto round = [&] {
    struct Call {
      grpc::ClientContext ctx;
      grpc::ByteBuffer reply;
      grpc::Status status;
    };
    std::vector<std::unique_ptr<Call>> calls;
    std::mutex mu;
    std::condition_variable cv;
    int left = kChannels * kStreams;
    for (int c = 0; c < kChannels; ++c) {
      for (int k = 0; k < kStreams; ++k) {
        calls.push_back(std::make_unique<Call>());
        Call* call = calls.back().get();
        call->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        stubs[static_cast<size_t>(c)]->UnaryCall(&call->ctx, method, grpc::StubOptions(), &empty, &call->reply,
                                                  [&, call](grpc::Status st) {
                                                    std::lock_guard lock(mu);
                                                    call->status = st;
                                                    if (--left == 0) cv.notify_all();
                                                  });
      }
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return left == 0; });
    int ok = 0;
    for (const auto& call : calls) ok += call->status.ok() ? 1 : 0;
    return ok;
  };
  ASSERT_EQ(round(), kChannels * kStreams);  // connections and gRPC's own threads are up
  const int before = Threads();
  int most = before;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(round(), kChannels * kStreams);
    most = std::max(most, Threads());
  }
  // Calls in flight never add threads (two are let pass for any thread gRPC
  // starts once outside its pools).
  EXPECT_LE(most, before + 2) << "threads before " << before;
}

OSKEL_INSTANTIATE_FOR_BACKENDS(ServerTest);

}  // namespace
}  // namespace oskel::server
