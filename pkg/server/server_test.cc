#include "pkg/server/server.h"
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

class ServerTest : public oskel::testing::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto db = scratch_->Options();
    fake_.Start();
    port_ = reserved_.Port();
    opt_.InsecurePort = port_;
    opt_.DB = {db.Type, db.Host, db.Port, db.User, db.DSN, db.Password, db.Database, std::nullopt};
    opt_.FixturePath = ".";
    opt_.SkipAuth = true;
    opt_.Threshold = {0.7f, 0.7f, 0.5f};
    opt_.ExternalSource.PravixServer = fake_.Address();
  }
  void StartServer() {
    server_ = std::make_unique<oskelServer>(opt_);
    done_ = std::async(std::launch::async, [this] { return server_->Server(); });
    // Serving once the version route answers.
    bool ended = false;
    const bool serving = oskel::testing::Eventually([&] {
      if (done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return ended = true;
      try {
        return HttpGet(port_, "/apis/oskel.io/v1alpha1/version").status == 200;
      } catch (const std::exception&) {
        return false;  // not listening yet
      }
    });
    if (ended) {
      auto r = done_.get();
      server_.reset();
      FAIL() << "server ended: " << (r.ok() ? "" : r.error());
    }
    if (!serving) FAIL() << "server did not start";
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      done_.wait();
    }
    DatabaseTest::TearDown();
  }

  oskel::fakes::PravixServerFake fake_;
  config::OskelServerOption opt_;
  oskel::testing::FreePort reserved_;  // held until the server has bound it
  int port_ = 0;
  std::unique_ptr<oskelServer> server_;
  std::future<config::Result<void>> done_;
};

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

// Sends a GET on a connection of its own and leaves the answer to be read.
tcp::socket StartGet(boost::asio::io_context& io, int port, const std::string& target) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(req));
  return s;
}

std::string ReadAll(tcp::socket& s) {
  std::string all;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    all.append(buf, n);
    if (ec) break;
  }
  return all;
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

// Sessions of the test's database waiting for a table lock (-1: unknown).
long long SessionsWaitingOnALock(bool pg) {
  const std::string sql =
      pg ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'"
         : "SELECT COUNT(*) FROM information_schema.processlist WHERE db = DATABASE() AND state LIKE 'Waiting for table%'";
  long long n = -1;
  auto err = client::db::GlobalDB()->Run(client::db::Context::Background(), sql, [&](soci::session& s, long long&) {
    s << sql, soci::into(n);
    return client::db::Error();
  });
  return err ? -1 : n;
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

  auto lease = client::db::GlobalDB()->Acquire(ctx);
  ASSERT_FALSE(lease.error) << lease.error.Text();
  soci::session& lock = lease.value.Session();
  const bool pg = GetParam().name == "postgres";
  if (pg) {
    lock << "BEGIN";
    lock << "LOCK TABLE alert_summaries IN ACCESS EXCLUSIVE MODE";
  } else {
    lock << "LOCK TABLES alert_summaries WRITE";
  }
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

  if (pg) {
    lock << "ROLLBACK";
  } else {
    lock << "UNLOCK TABLES";
  }
  lease.value.Discard();
  lease = {};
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

long long RssKiB() {
  long long kib = 0;
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) kib = std::stoll(line.substr(6));
  }
  return kib;
}

// What malloc has handed out and not been given back, in KiB: unlike the
// resident size, it does not count freed memory malloc keeps for reuse.
long long MallocInUseKiB() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>((info.uordblks + info.hblkhd) >> 10);
}

// A pod view of some 5 MiB as JSON.
std::string LargePodView() {
  std::string view = "[";
  for (int i = 0; i < 40000; ++i) {
    if (i) view += ",";
    view += R"({"cluster":"cluster-)" + std::to_string(i % 50) + R"(","namespace":"namespace-)" + std::to_string(i) +
            R"(","pod":"pod-with-a-long-name-)" + std::to_string(i) + R"(","pod_count":{"total":3,"running":2}})";
  }
  view += "]";
  return view;
}

// Callers that ask for a large answer and never read it share its one body:
// what they pin is the socket buffers the kernel grants, not a copy each.
TEST_P(ServerTest, StalledReadersShareOneBody) {
  ConnectMigrated();
  const std::string view = LargePodView();
  model::Time now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto domain = db::NewOskelDomain();
  auto ctx = client::db::Context::Background();
  ASSERT_TRUE(domain->PodSummary(ctx)->Create({0, "null", "null", view, now}).error.Ok());
  StartServer();
  const std::string target = "/apis/oskel.io/v1alpha1/resource/pods?type=BY_POD";
  auto first = HttpGet(port_, target);
  ASSERT_EQ(first.status, 200);
  ASSERT_GT(first.body.size(), 4u << 20);

  const long long before = RssKiB();
  boost::asio::io_context io;
  std::vector<tcp::socket> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(StartGet(io, port_, target));
    // A small receive window: the answer stays mostly on the server's side.
    stalled.back().set_option(boost::asio::socket_base::receive_buffer_size(4096));
  }
  // One more caller pipelines 500 requests on one connection: a connection
  // has one answer in flight and reads its next request only after that
  // answer is written, so it too pins one reference to the body.
  {
    tcp::socket s(io);
    s.open(tcp::v4());
    s.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    std::string pipelined;
    for (int i = 0; i < 500; ++i) pipelined += "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    s.non_blocking(true);
    boost::system::error_code ec;
    s.write_some(boost::asio::buffer(pipelined), ec);
    stalled.push_back(std::move(s));
  }
  // Every caller's answer has begun to arrive: the server holds the rest.
  for (auto& s : stalled) {
    pollfd readable{s.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 20000), 1) << "no answer began on connection " << &s - stalled.data();
  }
  const long long grown = RssKiB() - before;
  // A copy of the body per caller would be 40 bodies (over 160 MiB), per
  // pipelined request 500 more; what grows is each event loop's newest row
  // and, once, the reply built from it.
  const long long body = static_cast<long long>(first.body.size()) / 1024;
  EXPECT_LT(grown, 40 * body) << "RSS grew by " << grown << " KiB; body " << body << " KiB";
  EXPECT_EQ(HttpGet(port_, "/apis/oskel.io/v1alpha1/version").status, 200);
}

// Clients that send part of a large body and then nothing more, each within
// the per-connection bound, on many connections opened in turn: what their
// bodies hold is bounded for the process as a whole, the requests past that
// are refused at once (503) before their bodies are read, and the server
// keeps answering.
TEST_P(ServerTest, SlowRequestBodiesAreBoundedAcrossConnections) {
  ConnectMigrated();
  StartServer();
  const long long before = RssKiB();
  constexpr std::uint64_t kDeclared = 8 << 20;  // the largest body a connection may send
  const std::string part(4 << 20, 'x');         // the same bytes for every connection
  const std::string head = "POST /apis/oskel.io/v1alpha1/version HTTP/1.1\r\nHost: localhost\r\n"
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(kDeclared) + "\r\n\r\n";
  constexpr int kConnections = 150;
  boost::asio::io_context io;
  std::vector<tcp::socket> slow;
  for (int i = 0; i < kConnections; ++i) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    boost::system::error_code ec;  // a refused request's connection may be gone meanwhile
    boost::asio::write(s, boost::asio::buffer(head), ec);
    if (!ec) boost::asio::write(s, boost::asio::buffer(part), ec);
    slow.push_back(std::move(s));
  }
  // Every body's bytes have reached the server, or its request was answered.
  auto answered = [](tcp::socket& s) {
    pollfd readable{s.native_handle(), POLLIN, 0};
    return ::poll(&readable, 1, 0) == 1;
  };
  ASSERT_TRUE(oskel::testing::Eventually([&] {
    for (auto& s : slow) {
      int unsent = 0;
      if (!answered(s) && ::ioctl(s.native_handle(), SIOCOUTQ, &unsent) == 0 && unsent > 0) return false;
    }
    return true;
  })) << "waiting for every body's bytes to reach the server";
  EXPECT_EQ(HttpGet(port_, "/apis/oskel.io/v1alpha1/version").status, 200);

  // The requests still waiting for their bodies are those the process-wide
  // bound holds; every other one was answered (503) and its connection closed.
  const int bound = static_cast<int>(kRequestBodyBytesPerProcess / kDeclared);
  int waiting = 0;
  EXPECT_TRUE(oskel::testing::Eventually([&] {
    waiting = 0;
    for (auto& s : slow) waiting += !answered(s);
    return waiting <= bound;
  })) << "waiting for all but " << bound << " requests to be answered; " << waiting << " are not";
  EXPECT_GT(waiting, 0);
  const long long grown = RssKiB() - before;
  EXPECT_LT(grown, 256 << 10) << "RSS grew by " << grown << " KiB with " << waiting << " bodies being read";

  // Once they leave, bodies are read again.
  slow.clear();
  EXPECT_TRUE(oskel::testing::Eventually([&] {
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    boost::asio::write(s, boost::asio::buffer("POST /apis/oskel.io/v1alpha1/version HTTP/1.1\r\nHost: localhost\r\n"
                                              "Connection: close\r\nContent-Length: 2\r\n\r\n{}"));
    const std::string answer = ReadAll(s);
    return answer.rfind("HTTP/1.1 ", 0) == 0 && answer.rfind("HTTP/1.1 503", 0) != 0;
  })) << "waiting for a small body to be read again";
}

// HTTP/2 frames written by hand, for clients that misbehave on purpose.
std::string H2Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  return oskel::testing::h2::Frame(type, flags, stream, payload);
}
constexpr uint8_t kH2Headers = oskel::testing::h2::kHeaders, kH2Data = oskel::testing::h2::kData,
                  kH2Settings = oskel::testing::h2::kSettings, kH2Ping = oskel::testing::h2::kPing;
const std::string kH2Preface(oskel::testing::h2::kPreface);

// A connection that sends the preface and its SETTINGS and reads nothing: a
// receive buffer of 4 KiB, set before connecting, so the server's answers
// back up on the server's side.
tcp::socket SilentHttp2Connection(boost::asio::io_context& io, int port) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  boost::asio::write(s, boost::asio::buffer(kH2Preface + H2Frame(kH2Settings, 0, 0, "")));
  return s;
}

// Writes `unit` again and again on every connection for `how_long`, as far
// as each connection takes it; returns the bytes written. A connection the
// server ended is written no more.
size_t Flood(std::vector<tcp::socket>& conns, const std::string& unit, std::chrono::milliseconds how_long) {
  for (auto& c : conns) c.non_blocking(true);
  std::vector<bool> open(conns.size(), true);
  size_t sent = 0;
  const auto end = std::chrono::steady_clock::now() + how_long;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    bool progress = false;
    std::vector<pollfd> full;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!open[i]) continue;
      boost::system::error_code ec;
      size_t n = conns[i].write_some(boost::asio::buffer(unit), ec);
      if (!ec && n > 0) {
        sent += n;
        progress = true;
      } else if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        full.push_back({conns[i].native_handle(), POLLOUT, 0});
      } else {
        open[i] = false;
      }
    }
    if (progress) continue;
    if (full.empty()) break;
    // Until one of them takes more, or the time is up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    ::poll(full.data(), full.size(), static_cast<int>(std::max<long long>(1, left)));
  }
  return sent;
}

// PING and SETTINGS floods from clients that never read the answers: the
// server reads a bounded amount from each, holds little memory meanwhile,
// and once the clients are gone gives it back to the system; it keeps
// serving throughout.
TEST_P(ServerTest, Http2FloodsHoldLittleMemoryAndGiveItBack) {
  ConnectMigrated();
  StartServer();
  struct Case {
    const char* name;
    std::string frame;
  };
  std::string setting;  // SETTINGS_INITIAL_WINDOW_SIZE = 65535
  for (int b : {0, 4, 0, 0, 0xff, 0xff}) setting += static_cast<char>(b);
  const std::vector<Case> cases = {
      {"PING", H2Frame(kH2Ping, 0, 0, "12345678")},
      {"SETTINGS", H2Frame(kH2Settings, 0, 0, setting)},
  };
  constexpr int kConnections = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string unit;
    for (int i = 0; i < 1024; ++i) unit += c.frame;
    const long long before = RssKiB();
    boost::asio::io_context io;
    std::vector<tcp::socket> conns;
    for (int i = 0; i < kConnections; ++i) conns.push_back(SilentHttp2Connection(io, port_));
    const size_t sent = Flood(conns, unit, std::chrono::milliseconds(2000));
    const long long grown = RssKiB() - before;
    // Unbounded, a PING flood held some 60 MiB a connection.
    EXPECT_LT(grown, 48 * 1024) << "RSS grew by " << grown << " KiB after " << sent << " bytes of " << c.name;
    EXPECT_EQ(HttpGet(port_, "/apis/oskel.io/v1alpha1/version").status, 200);
    conns.clear();
    long long after = RssKiB();
    oskel::testing::Eventually([&] { return (after = RssKiB()) - before < 24 * 1024; }, std::chrono::seconds(30));
    EXPECT_LT(after - before, 24 * 1024) << "RSS still " << after - before << " KiB above the start";
  }
  // gRPC still answers.
  auto client = v1::NewOskelClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(client->GetVersion(&ctx, {}).status().ok());
}

// Keepalive PINGs of a client that reads are acknowledged however often they
// come, and the connection stays open (no "too many pings" GOAWAY).
TEST_P(ServerTest, PingsOfAReadingClientAreAcknowledged) {
  StartServer();
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
  std::string out = kH2Preface + H2Frame(kH2Settings, 0, 0, "");
  constexpr int kPings = 20;
  for (int i = 0; i < kPings; ++i) out += H2Frame(kH2Ping, 0, 0, "ping" + std::to_string(1000 + i));
  boost::asio::write(s, boost::asio::buffer(out));
  std::string in;
  int acks = 0, goaways = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    while (in.size() >= 9) {
      const size_t len = (static_cast<unsigned char>(in[0]) << 16) | (static_cast<unsigned char>(in[1]) << 8) |
                         static_cast<unsigned char>(in[2]);
      if (in.size() < 9 + len) break;
      const auto type = static_cast<uint8_t>(in[3]), flags = static_cast<uint8_t>(in[4]);
      if (type == kH2Ping && (flags & 1)) {
        EXPECT_EQ(in.substr(9, len), "ping" + std::to_string(1000 + acks));
        ++acks;
      }
      if (type == 7) ++goaways;
      in.erase(0, 9 + len);
    }
    if (acks == kPings || goaways > 0 || std::chrono::steady_clock::now() > deadline) break;
    pollfd readable{s.native_handle(), POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char buf[4096];
    boost::system::error_code ec;
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    in.append(buf, n);
  }
  EXPECT_EQ(acks, kPings);
  EXPECT_EQ(goaways, 0);
}

// A gRPC call's HEADERS and its one DATA frame (the request message), in an
// HPACK block of literal fields without indexing.
std::string GrpcCallFrames(uint32_t stream, const std::string& path, const std::string& message) {
  std::string block;
  auto field = [&](const std::string& name, const std::string& value) {
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  };
  field(":method", "POST");
  field(":scheme", "http");
  field(":path", path);
  field(":authority", "localhost");
  field("content-type", "application/grpc");
  field("te", "trailers");
  std::string body(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((message.size() >> shift) & 0xff);
  body += message;
  return H2Frame(kH2Headers, 4 /* END_HEADERS */, stream, block) + H2Frame(kH2Data, 1 /* END_STREAM */, stream, body);
}

// Clients that open many gRPC calls for a large answer on one connection and
// never read: whether the client acknowledges the server's SETTINGS (and so
// is held to its stream limit by gRPC) or not, the connection is closed once
// it holds more calls than the limit, and what its calls pinned is freed.
TEST_P(ServerTest, AConnectionHoldsABoundedNumberOfStalledCalls) {
  ConnectMigrated();
  model::Time now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto domain = db::NewOskelDomain();
  auto ctx = client::db::Context::Background();
  ASSERT_TRUE(domain->PodSummary(ctx)->Create({0, "null", "null", LargePodView(), now}).error.Ok());
  StartServer();
  // Every event loop reads the row once and keeps it (REST connections take
  // the loops in turn).
  for (int i = 0; i < 16; ++i) ASSERT_EQ(HttpGet(port_, "/apis/oskel.io/v1alpha1/resource/pods?type=BY_POD").status, 200);
  {
    // One gRPC call first: the HTTP/2 guard makes its per-process table on
    // the first connection it watches, which is not this test's to pay for.
    auto client = v1::NewOskelClient(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(client->GetVersion(&ctx, {}).status().ok());
  }
  constexpr int kCalls = 6 * kMaxStreamsPerConnection;
  std::string calls;
  for (int i = 0; i < kCalls; ++i)
    calls += GrpcCallFrames(static_cast<uint32_t>(1 + 2 * i), "/oskel.io.api.oskel.v1alpha1.Oskel/GetPodSummary",
                            std::string("\x08\x02", 2));  // type BY_POD
  for (bool acknowledges : {false, true}) {
    SCOPED_TRACE(acknowledges ? "acknowledges SETTINGS" : "never acknowledges");
    const long long before = MallocInUseKiB();
    boost::asio::io_context io;
    tcp::socket s = SilentHttp2Connection(io, port_);
    if (acknowledges) boost::asio::write(s, boost::asio::buffer(H2Frame(kH2Settings, 1 /* ACK */, 0, "")));
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(calls), ec);
    // Closed by the server: what it sent, then the end. Unbounded, the
    // connection stays open and its calls pin some 22 KiB each (130 MiB).
    bool closed = false;
    size_t received = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!closed && received < (64u << 20) && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{s.native_handle(), POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      char buf[65536];
      size_t n = s.read_some(boost::asio::buffer(buf), ec);
      received += n;
      closed = static_cast<bool>(ec);
    }
    EXPECT_TRUE(closed) << "received " << received << " bytes";
    // Its calls' memory is freed (the resident size would also count the
    // freed memory malloc keeps for reuse, which earlier tests leave behind).
    long long grown = MallocInUseKiB() - before;
    oskel::testing::Eventually([&] { return (grown = MallocInUseKiB() - before) < 8 * 1024; }, std::chrono::seconds(5));
    EXPECT_LT(grown, 8 * 1024) << "memory in use grew by " << grown << " KiB";
    EXPECT_EQ(HttpGet(port_, "/apis/oskel.io/v1alpha1/version").status, 200);
  }
  // A client that keeps to the limit is served on one connection.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args);
  grpc::GenericStub stub(channel);
  std::mutex mu;
  std::condition_variable cv;
  int left = kMaxStreamsPerConnection + 200, ok = 0;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ByteBuffer>> replies;
  grpc::Slice version("");
  grpc::ByteBuffer empty(&version, 1);
  for (int i = 0, n = left; i < n; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    replies.push_back(std::make_unique<grpc::ByteBuffer>());
    stub.UnaryCall(contexts.back().get(), "/oskel.io.api.oskel.v1alpha1.Oskel/GetVersion", grpc::StubOptions(), &empty,
                   replies.back().get(), [&](grpc::Status st) {
                     std::lock_guard lock(mu);
                     ok += st.ok() ? 1 : 0;
                     if (--left == 0) cv.notify_all();
                   });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return left == 0; });
  EXPECT_EQ(ok, kMaxStreamsPerConnection + 200);
}

// Connections whose frames would make the server hold more and more, before
// any authentication: each is ended (a GOAWAY, or the socket closed) once it
// passes its bound, and the server keeps serving. Unbounded, a CONTINUATION
// flood is buffered whole; and a client that sends its streams in batches the
// server keeps up with (a PING after each and its answer awaited, or every
// call's answer) is never held to the per-connection call bound: reset
// streams queue work without end,
// and calls of a client that never acknowledges SETTINGS are not held to the
// stream limit.
TEST_P(ServerTest, Http2AttacksEndTheConnection) {
  ConnectMigrated();
  StartServer();
  const std::string version = "/oskel.io.api.oskel.v1alpha1.Oskel/GetVersion";
  // A call's HEADERS frame alone, without its DATA.
  auto headersOf = [&](uint32_t stream) {
    std::string call = GrpcCallFrames(stream, version, "");
    const size_t len = (static_cast<unsigned char>(call[0]) << 16) | (static_cast<unsigned char>(call[1]) << 8) |
                       static_cast<unsigned char>(call[2]);
    return call.substr(0, 9 + len);
  };
  enum Pace { kNone, kPing, kAnswers };
  struct Case {
    const char* name;
    std::vector<std::string> batches;
    Pace pace;
  };
  std::vector<Case> cases;
  {
    // Literal fields without indexing, about 16 KiB a frame, 8 MiB in all.
    std::string padding;
    while (padding.size() < 16000) padding += std::string("\0\x05x-pad\x64", 8) + std::string(100, 'p');
    std::string flood = headersOf(1);
    flood[4] = 0;  // without END_HEADERS
    while (flood.size() < (8u << 20)) flood += H2Frame(9 /* CONTINUATION */, 0, 1, padding);
    cases.push_back({"CONTINUATION flood", {flood}, kNone});
  }
  constexpr uint32_t kBatch = 500, kBatches = 40;
  {
    Case c{"rapid reset", {H2Frame(kH2Settings, 1 /* ACK */, 0, "")}, kPing};
    for (uint32_t b = 0; b < kBatches; ++b) {
      std::string batch;
      for (uint32_t i = b * kBatch; i < (b + 1) * kBatch; ++i)
        batch += headersOf(1 + 2 * i) + H2Frame(3 /* RST_STREAM */, 0, 1 + 2 * i, std::string("\0\0\0\x08", 4));
      c.batches.push_back(batch);
    }
    cases.push_back(c);
  }
  {
    Case c{"calls without acknowledging SETTINGS", {}, kAnswers};
    for (uint32_t b = 0; b < kBatches; ++b) {
      std::string batch;
      for (uint32_t i = b * kBatch; i < (b + 1) * kBatch; ++i) batch += GrpcCallFrames(1 + 2 * i, version, "");
      c.batches.push_back(batch);
    }
    cases.push_back(c);
  }
  const std::string ping = H2Frame(kH2Ping, 0, 0, "batchend");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    // The connection's receive window opened wide, so answers never wait for it.
    boost::asio::write(s, boost::asio::buffer(kH2Preface + H2Frame(kH2Settings, 0, 0, "") +
                                              H2Frame(8 /* WINDOW_UPDATE */, 0, 0, std::string("\x7f\0\0\0", 4))));
    s.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false, goaway = false, pong = false;
    size_t answered = 0;
    std::string in;
    // Reads what has come, frame by frame; false once the connection ended.
    auto readSome = [&] {
      char buf[65536];
      boost::system::error_code ec;
      const size_t n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec == boost::asio::error::would_block) return true;
      if (ec) return !(ended = true);
      in.append(buf, n);
      while (in.size() >= 9) {
        const size_t len = (static_cast<unsigned char>(in[0]) << 16) | (static_cast<unsigned char>(in[1]) << 8) |
                           static_cast<unsigned char>(in[2]);
        if (in.size() < 9 + len) break;
        if (in[3] == 7) goaway = true;
        if (in[3] == kH2Ping && (in[4] & 1)) pong = true;
        if (in[3] == kH2Headers && (in[4] & 1)) ++answered;  // END_STREAM
        in.erase(0, 9 + len);
      }
      return true;
    };
    // Writes all of `data`, reading meanwhile; false once the connection ended.
    auto writeAll = [&](const std::string& data) {
      for (size_t sent = 0; sent < data.size();) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd p{s.native_handle(), POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if ((p.revents & POLLIN) && !readSome()) return false;
        if (!(p.revents & POLLOUT)) continue;
        boost::system::error_code ec;
        sent += s.write_some(boost::asio::buffer(data.data() + sent, data.size() - sent), ec);
        if (ec && ec != boost::asio::error::would_block) return !(ended = true);
      }
      return true;
    };
    size_t batches = 0;
    for (const auto& batch : c.batches) {
      if (!writeAll(c.pace == kPing ? batch + ping : batch)) break;
      ++batches;
      pong = false;
      auto caughtUp = [&] {
        return c.pace == kNone || (c.pace == kPing && pong) || (c.pace == kAnswers && answered == batches * kBatch);
      };
      while (!caughtUp() && !ended && std::chrono::steady_clock::now() < deadline) {
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) readSome();
      }
      if (ended) break;
    }
    // Then the end of the connection, after a GOAWAY if it could be sent.
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) readSome();
    }
    EXPECT_TRUE(ended) << batches << " of " << c.batches.size() << " batches sent";
    RecordProperty(std::string(c.name) + " goaway", goaway ? "yes" : "no");
    // A fresh connection is served.
    auto client = v1::NewOskelClient(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(client->GetVersion(&ctx, {}).status().ok());
  }
}

// Clients that each stay under every per-connection bound and move on to a
// new connection: 1,990 whole calls on each, SETTINGS never acknowledged,
// then the connection closed at once (or each call reset as soon as it was
// sent). The calls the process holds are bounded for all connections
// together; past the bound new streams are refused at once, and memory
// stays under the ceiling. Unbounded, each call held some 10 KiB until gRPC
// worked through them: one client thread took RSS past 1 GiB in a second.
TEST_P(ServerTest, CallsOfAllConnectionsTogetherAreBounded) {
  ConnectMigrated();
  StartServer();
  const std::string version = "/oskel.io.api.oskel.v1alpha1.Oskel/GetVersion";
  constexpr uint32_t kCallsEach = 1990;
  constexpr int kConnections = 120;
  constexpr long long kCeilingKiB = 256 * 1024;
  std::string closing, resetting;
  for (uint32_t i = 0; i < kCallsEach; ++i) {
    closing += GrpcCallFrames(1 + 2 * i, version, "");
    resetting += GrpcCallFrames(1 + 2 * i, version, "") + H2Frame(3 /* RST_STREAM */, 0, 1 + 2 * i, std::string("\0\0\0\x08", 4));
  }
  // An honest neighbour calls throughout, on a channel of its own that it
  // opened before the flood (a connection open for a while that holds a
  // call or two is still served past the process's bound).
  std::atomic<bool> flooding{true}, settled{false};
  std::atomic<int> answered{0}, failed{0};
  std::thread neighbour([&] {
    auto client = v1::NewOskelClient(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext first;
    first.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    (client->GetVersion(&first, {}).status().ok() ? answered : failed)++;
    std::this_thread::sleep_for(net::kSettledAfter + std::chrono::milliseconds(200));
    settled = true;
    while (flooding) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      ctx.set_wait_for_ready(true);
      const grpc::Status st = client->GetVersion(&ctx, {}).status();
      if (!st.ok() && failed++ == 0) std::printf("neighbour's first failure: %s\n", st.error_message().c_str());
      if (st.ok()) ++answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct Stop {
    std::atomic<bool>& flooding;
    std::thread& t;
    ~Stop() {
      flooding = false;
      t.join();
    }
  } stop{flooding, neighbour};
  ASSERT_TRUE(oskel::testing::Eventually([&] { return settled.load(); }, std::chrono::seconds(20)))
      << "waited for the neighbour's first call and its connection to settle";
  for (const auto* variant : {&closing, &resetting}) {
    SCOPED_TRACE(variant == &closing ? "whole calls, then close" : "calls reset at once");
    const long long before = RssKiB();
    long long most = 0;
    for (int c = 0; c < kConnections; ++c) {
      boost::asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
      boost::system::error_code ec;
      boost::asio::write(s, boost::asio::buffer(kH2Preface + H2Frame(kH2Settings, 0, 0, "") + *variant), ec);
      s.close();
      most = std::max(most, RssKiB() - before);
      ASSERT_LT(most, kCeilingKiB) << "RSS grew by " << most << " KiB after " << c + 1 << " connections of "
                                   << kCallsEach << " calls";
    }
    RecordProperty(variant == &closing ? "closing grown KiB" : "resetting grown KiB", static_cast<int>(most));
    std::printf("%s: RSS grew by at most %lld KiB over %d connections\n",
                variant == &closing ? "whole calls, then close" : "calls reset at once", most, kConnections);
    // Each call is given back once the server is done with it.
    EXPECT_TRUE(oskel::testing::Eventually([this] { return server_->bounds().calls.Held() < 100; }, std::chrono::seconds(60)))
        << "waited for the flood's calls to be given back; held " << server_->bounds().calls.Held();
  }
  flooding = false;
  auto client = v1::NewOskelClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  const grpc::Status st = client->GetVersion(&ctx, {}).status();
  EXPECT_TRUE(st.ok()) << st.error_message() << "; calls held " << server_->bounds().calls.Held();
  EXPECT_GT(answered.load(), 1);
  EXPECT_EQ(failed.load(), 0) << "the neighbour's calls failed during the flood";
  RecordProperty("neighbour answered", answered.load());
  RecordProperty("neighbour failed", failed.load());
  std::printf("neighbour: %d answered, %d failed\n", answered.load(), failed.load());
}

OSKEL_INSTANTIATE_FOR_BACKENDS(ServerTest);

}  // namespace
}  // namespace oskel::server
