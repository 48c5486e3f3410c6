// The Oskel REST mapping end to end: an HTTP server in front of the gateway
// mux, calling an in-process gRPC server over loopback.
#include "api/oskel/v1alpha1/oskel_gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "oskel/v1alpha1/oskel.grpc.pb.h"
#include "platform/gateway/http_server.h"
#include "test/support/eventually.h"
#include "test/support/http_serve_options.h"

namespace v1 = oskel::io::api::oskel::v1alpha1;
namespace gw = oskel::gateway;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using oskel::testing::Eventually;

// The backend behind the gateway. Its handlers run on gRPC server threads while the test body runs
// on its own, so what they record is guarded: mu covers last_metadata and last_type, latch_mu
// covers alert_seen and products_cancelled, and pod_calls is atomic. The plain settings
// (version_status, products_wait, css_size) are written by a test before it sends the request that
// reads them.
class FakeOskel final : public v1::Oskel::Service {
 public:
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> last_metadata;
  std::atomic<int> pod_calls{0};
  // -1 is no DisplayType number, so it stays distinct from a recorded 0, which is BY_NAMESPACE.
  int last_type = -1;
  grpc::Status version_status = grpc::Status::OK;

  // Keeps the metadata of the latest recorded call only. Keys and values are copied with explicit
  // sizes because gRPC hands out references that are not null-terminated and end with the call.
  void Record(grpc::ServerContext* ctx) {
    std::lock_guard<std::mutex> lock(mu);
    last_metadata.clear();
    for (const auto& [k, v] : ctx->client_metadata())
      last_metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  // Returns one element per occurrence of the key, so comparing with a one-element vector also
  // proves that the key was not sent twice.
  std::vector<std::string> Values(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& [k, v] : last_metadata)
      if (k == key) out.push_back(v);
    return out;
  }

  grpc::Status GetVersion(grpc::ServerContext* ctx, const v1::empty*, v1::VersionInfo* out) override {
    Record(ctx);
    // An error leaves before the x-answer and x-trail metadata is attached.
    if (!version_status.ok()) return version_status;
    out->set_git_version("v1.2.3");
    ctx->AddInitialMetadata("x-answer", "42");
    ctx->AddTrailingMetadata("x-trail", "done");
    return grpc::Status::OK;
  }
  // When set, ListProducts waits for GetAlertSummary to be called.
  bool products_wait = false;
  std::mutex latch_mu;
  std::condition_variable latch_cv;
  bool alert_seen = false;
  bool products_cancelled = false;

  grpc::Status GetAlertSummary(grpc::ServerContext*, const v1::empty*,
                               v1::GetAlertSummaryResponse*) override {
    // Taking the lock that ListProducts waits with means the flag cannot change between its check
    // and its wait, so the wake-up is not lost.
    std::lock_guard<std::mutex> lock(latch_mu);
    alert_seen = true;
    latch_cv.notify_all();
    return grpc::Status::OK;
  }

  grpc::Status ListProducts(grpc::ServerContext* ctx, const v1::empty*,
                            v1::ListProductsResponse*) override {
    Record(ctx);
    if (products_wait) {
      std::unique_lock<std::mutex> lock(latch_mu);
      // Bounds the wait at 600 rounds of 50 ms, about 30 seconds, so a request that is never
      // served ends in an error instead of a hang.
      for (int i = 0; i < 600 && !alert_seen; ++i) {
        // Cancellation does not signal latch_cv, so it has to be polled; the 50 ms wait sets how
        // soon it is noticed.
        if (ctx->IsCancelled()) {
          products_cancelled = true;
          latch_cv.notify_all();
          return grpc::Status::CANCELLED;
        }
        // Releases latch_mu while waiting, which lets GetAlertSummary take it and set alert_seen.
        latch_cv.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (!alert_seen)
        return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "second request never served");
    }
    return grpc::Status::OK;
  }
  grpc::Status GetPodSummary(grpc::ServerContext* ctx, const v1::GetPodSummaryRequest* req,
                             v1::GetPodSummaryResponse*) override {
    Record(ctx);
    {
      // Record() has already released mu here. Calling it inside this block would deadlock, as
      // std::mutex is not recursive.
      std::lock_guard<std::mutex> lock(mu);
      last_type = req->type();
    }
    ++pod_calls;
    return grpc::Status::OK;
  }
  size_t css_size = 0;
  grpc::Status GetFooterThemeConfig(grpc::ServerContext*, const v1::empty*,
                                    v1::GetFooterThemeConfigResponse* out) override {
    out->set_css(std::string(css_size, 'c'));
    return grpc::Status::OK;
  }

  grpc::Status GetResourceUsage(grpc::ServerContext* ctx, const v1::GetResourceUsageRequest*,
                                v1::GetResourceUsageResponse* out) override {
    Record(ctx);
    out->add_thresholds(0.5f);
    out->add_thresholds(0.7f);
    return grpc::Status::OK;
  }
};

// The parts of an HTTP answer that the tests compare, copied out so that they outlive the
// connection.
struct Reply {
  int status = 0;
  std::string body;
  http::fields headers;
};

// Gives each test its own gRPC server, mux and HTTP server, so flags such as alert_seen and the
// recorded metadata start fresh. A request travels from Send() to http_, through mux_ and its
// channel, to service_.
class OskelGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free one. The number is written to `port` during
    // BuildAndStart(), so it can be read only after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    grpc_port_ = port;
    gw::MuxOptions opts;
    // Adds the matched path template to each call as "pattern" metadata; several tests also use
    // its arrival as the sign that a handler has been entered.
    opts.metadata_annotators.push_back(gw::PathPatternAnnotator());
    mux_ = std::make_shared<gw::ServeMux>(opts);
    auto& mux = mux_;
    gw::DialOptions dial;
    dial.default_timeout = std::chrono::seconds(30);
    ASSERT_TRUE(v1::RegisterOskelHandlerFromEndpoint(*mux, ":" + std::to_string(port), dial).ok());
    // One serving thread: a call in flight must not hold it.
    http_ = std::make_unique<gw::HttpServer>(mux, "127.0.0.1", 0, 1, oskel::testing::TestServeOptions());
  }
  // The HTTP front goes first so that no new request comes in, then the gRPC server, and the mux
  // last. This also runs after a fatal failure in SetUp(), hence the check for a server that was
  // never started.
  void TearDown() override {
    http_.reset();
    if (server_) {
      // Calls still running after two seconds are cancelled; without a deadline a stuck handler
      // could hold up the shutdown.
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
      server_->Wait();
      server_.reset();
    }
    mux_.reset();
  }

  // Sends one request over a fresh connection and blocks until the whole answer is read. Network
  // errors surface as exceptions, not as a Reply.
  Reply Send(http::verb method, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {},
             std::string body = "") {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), http_->port()});
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "oskel.test");
    // set() replaces an existing field of the same name, so a repeated name in `headers` keeps
    // only its last value, and a Host entry would override the one above.
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Derives Content-Length from the body, so it must follow the body assignment.
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    Reply r;
    r.status = res.result_int();
    r.body = res.body();
    r.headers = res.base();
    return r;
  }
  Reply Get(const std::string& target, std::vector<std::pair<std::string, std::string>> h = {}) {
    return Send(http::verb::get, target, std::move(h));
  }

  FakeOskel service_;
  int grpc_port_ = 0;
  std::shared_ptr<gw::ServeMux> mux_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<gw::HttpServer> http_;
};

constexpr const char* kPods = "/apis/oskel.io/v1alpha1/resource/pods";

// The enum is accepted by name or by number, and a form body in a POST reaches the same GET route.
// An unknown parameter such as page=2 is ignored, leaving the type at 0.
TEST_F(OskelGatewayTest, PodSummaryTypeByNameNumberAndForm) {
  struct Case {
    http::verb method;
    std::string target, content_type, body;
    int want;
  };
  for (const Case& c : std::vector<Case>{
           {http::verb::get, std::string(kPods), "", "", 0},
           {http::verb::get, std::string(kPods) + "?type=BY_POD", "", "", 2},
           {http::verb::get, std::string(kPods) + "?type=2", "", "", 2},
           {http::verb::get, std::string(kPods) + "?page=2", "", "", 0},
           {http::verb::post, kPods, "application/x-www-form-urlencoded", "type=BY_POD", 2},
           {http::verb::post, kPods, "application/x-www-form-urlencoded", "type=BY_CLUSTER", 1},
       }) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.content_type.empty()) h.emplace_back("Content-Type", c.content_type);
    Reply r = Send(c.method, c.target, h, c.body);
    EXPECT_EQ(r.status, 200) << c.target << " " << r.body;
    EXPECT_EQ(r.body, R"({"items":[]})");
    // The handler writes last_type on a server thread, so the reading side takes the lock as well.
    std::lock_guard<std::mutex> lock(service_.mu);
    EXPECT_EQ(service_.last_type, c.want) << c.target << " " << c.body;
  }
}

// The expected messages are in JSON-escaped form, hence the \" around names. For %ff%fe the
// decoded bytes are shown as \xff\xfe, and JSON doubles each backslash. %zz fails earlier, while
// the escape itself is decoded, so its message names no field.
TEST_F(OskelGatewayTest, BadQueryValuesNeverReachTheHandler) {
  struct Case {
    std::string query, message;
  };
  for (const Case& c : std::vector<Case>{
           {"type=3", R"(parsing field \"type\": \"3\" is not a valid value)"},
           {"type=by_pod", R"(parsing field \"type\": \"by_pod\" is not a valid value)"},
           {"type=1&type=2", R"(too many values for field \"type\": 1, 2)"},
           {"type=%zz", R"(invalid URL escape \"%zz\")"},
           {"type=%ff%fe", R"(parsing field \"type\": \"\\xff\\xfe\" is not a valid value)"},
       }) {
    int before = service_.pod_calls;
    Reply r = Get(std::string(kPods) + "?" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, R"({"code":3,"message":")" + c.message + R"(","details":[]})") << c.query;
    // An unchanged counter shows that the gateway itself gave the answer, with gRPC code 3
    // (INVALID_ARGUMENT) mapped to 400.
    EXPECT_EQ(service_.pod_calls, before) << c.query;
  }
}

// Matching is exact: a trailing slash, a different case, a mere prefix or a ":x" suffix gives 404.
// A known path with an unsupported method gives 405, and its body carries gRPC code 12
// (UNIMPLEMENTED).
TEST_F(OskelGatewayTest, RoutingErrors) {
  for (const char* path : {"/apis/oskel.io/v1alpha1/version/", "/apis/oskel.io/v1alpha1/Version",
                           "/apis/oskel.io/v1alpha1", "/", "/apis/oskel.io/v1alpha1/version:x"}) {
    Reply r = Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"code":5,"message":"Not Found","details":[]})") << path;
  }
  Reply r = Send(http::verb::delete_, "/apis/oskel.io/v1alpha1/version");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"code":12,"message":"Method Not Allowed","details":[]})");
}

// The status message doubles as the WWW-Authenticate challenge. The second half shows an UNKNOWN
// status becoming 500 with its message passed on.
TEST_F(OskelGatewayTest, UnauthenticatedAnswers401WithChallenge) {
  service_.version_status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid token");
  Reply r = Get("/apis/oskel.io/v1alpha1/version");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers["WWW-Authenticate"], "invalid token");
  EXPECT_EQ(r.headers["Content-Type"], "application/json");
  EXPECT_EQ(r.body, R"({"code":16,"message":"invalid token","details":[]})");

  service_.version_status = grpc::Status(grpc::StatusCode::UNKNOWN, "data corrupted");
  r = Get("/apis/oskel.io/v1alpha1/version");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"code":2,"message":"data corrupted","details":[]})");
}

TEST_F(OskelGatewayTest, AnswersWriteEveryField) {
  Reply r = Get("/apis/oskel.io/v1alpha1/version");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"gitVersion":"v1.2.3","gitCommit":"","buildDate":"","goVersion":"","compiler":"","platform":""})");
  // Initial metadata from the handler returns as a response header under the Grpc-Metadata-
  // prefix.
  EXPECT_EQ(r.headers["Grpc-Metadata-x-answer"], "42");

  r = Get("/apis/oskel.io/v1alpha1/resource/usage");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"thresholds":[0.5,0.7],"cpu":null,"memory":null,"pod":null,"disk":null})");

  // Routes that bind nothing ignore the query.
  r = Get("/apis/oskel.io/v1alpha1/products?type=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"items":[]})");
}

// Covers which headers become call metadata and under which key. Authorization arrives both plain
// and prefixed, standard headers get the grpcgateway- prefix, and Grpc-Metadata- is stripped, so
// Grpc-Metadata-Trace-Id arrives as trace-id.
TEST_F(OskelGatewayTest, MetadataArrivesAsListed) {
  Reply r = Get("/apis/oskel.io/v1alpha1/version",
                {{"Authorization", "Bearer abc"},
                 {"Accept", "application/json"},
                 {"Accept-Language", "zh-CN"},
                 {"User-Agent", "test-agent/1"},
                 {"X-Forwarded-For", "10.0.0.1"},
                 {"Grpc-Metadata-Trace-Id", "t1"},
                 {"Grpc-Metadata-Pattern", "/apis/oskel.io/v1alpha1/products"},
                 {"Grpc-Metadata-Bad+Key", "x"},
                 {"Grpc-Metadata-Grpc-Status", "0"},
                 {"Cookie", "name=\xE4\xB8\xAD"},
                 {"X-Other", "not forwarded"}});
  // gRPC does not accept "+" in a metadata key or non-ASCII bytes in a plain value, so a 200 also
  // shows that the Bad+Key and Cookie headers did not spoil the call.
  ASSERT_EQ(r.status, 200) << r.body;
  using V = std::vector<std::string>;
  EXPECT_EQ(service_.Values("authorization"), V{"Bearer abc"});
  EXPECT_EQ(service_.Values("grpcgateway-authorization"), V{"Bearer abc"});
  EXPECT_EQ(service_.Values("grpcgateway-accept"), V{"application/json"});
  EXPECT_EQ(service_.Values("grpcgateway-accept-language"), V{"zh-CN"});
  EXPECT_EQ(service_.Values("grpcgateway-user-agent"), V{"test-agent/1"});
  EXPECT_EQ(service_.Values("grpcgateway-host"), V{"oskel.test"});
  EXPECT_EQ(service_.Values("x-forwarded-host"), V{"oskel.test"});
  // The peer address is appended to the incoming list; the second request below sends no such
  // header and yields the peer address alone.
  EXPECT_EQ(service_.Values("x-forwarded-for"), V{"10.0.0.1, 127.0.0.1"});
  EXPECT_EQ(service_.Values("trace-id"), V{"t1"});
  // The single value is the matched template: the one sent as Grpc-Metadata-Pattern neither
  // replaces it nor is added to it.
  EXPECT_EQ(service_.Values("pattern"), V{"/apis/oskel.io/v1alpha1/version"});
  EXPECT_TRUE(service_.Values("grpcgateway-cookie").empty());
  EXPECT_TRUE(service_.Values("x-other").empty());

  r = Get(std::string(kPods) + "?type=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(service_.Values("pattern"), V{kPods});
  EXPECT_EQ(service_.Values("x-forwarded-for"), V{"127.0.0.1"});
}

// Trailing metadata is passed on only to a client that sends "TE: trailers". It follows the body
// on the wire, but Send() reads the complete message, so it shows up among the headers.
TEST_F(OskelGatewayTest, TrailersOnlyWhenAccepted) {
  Reply r = Get("/apis/oskel.io/v1alpha1/version", {{"TE", "trailers"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["Grpc-Trailer-x-trail"], "done");
  EXPECT_EQ(r.headers["Grpc-Metadata-x-answer"], "42");
  // 14 is the length of {"gitVersion": and the comparison shows that the body begins with the JSON
  // itself.
  EXPECT_EQ(r.body.substr(0, 14), R"({"gitVersion":)");
  r = Get("/apis/oskel.io/v1alpha1/version");
  EXPECT_EQ(r.headers.count("Grpc-Trailer-x-trail"), 0u);
}

TEST_F(OskelGatewayTest, OversizedAndMalformedRequests) {
  // A request line beyond the header limit, then a garbage request: clear
  // 4xx answers, and the server keeps serving.
  Reply r = Get(std::string(kPods) + "?type=" + std::string(100000, 'x'));
  EXPECT_EQ(r.status, 431);
  // 1000 characters stay within the header limit, so this request gets as far as the value check
  // and fails there with 400.
  r = Get("/apis/oskel.io/v1alpha1/resource/pods?type=" + std::string(1000, 'x'));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Get("/apis/oskel.io/v1alpha1/version").status, 200);
}

// If the open call occupied the serving thread, the alert request could not be read, and
// ListProducts would give up after about 30 seconds with DEADLINE_EXCEEDED.
TEST_F(OskelGatewayTest, CallsInFlightHoldNoServingThread) {
  // The products call stays open until the alert call arrives through the
  // same single-threaded HTTP server.
  service_.products_wait = true;
  Reply first;
  // The thread writes `first`, so it may be read only after join().
  std::thread t([&] { first = Get("/apis/oskel.io/v1alpha1/products"); });
  // The first request has reached the handler once its metadata is recorded.
  // Not ASSERT: the thread must be joined whatever happens.
  EXPECT_TRUE(Eventually([&] { return !service_.Values("pattern").empty(); }))
      << "the products call never reached the handler (no pattern metadata recorded)";
  // Its handler sets alert_seen and wakes ListProducts, which lets the first request finish with
  // 200.
  Reply second = Get("/apis/oskel.io/v1alpha1/alert/summary");
  t.join();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(first.status, 200) << first.body;
}

TEST_F(OskelGatewayTest, ReceiveLimitIs20MiB) {
  // The 64 bytes leave room for the tag and length around the css text, keeping the encoded
  // message just under 20 * 1024 * 1024 = 20971520 bytes.
  service_.css_size = 20 * 1024 * 1024 - 64;
  Reply r = Get("/apis/oskel.io/v1alpha1/themes/footer-theme");
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(r.body.size(), service_.css_size);
  // Here the text alone is over the limit, so the message is refused with RESOURCE_EXHAUSTED (code
  // 8), which maps to 429.
  service_.css_size = 20 * 1024 * 1024 + 1;
  r = Get("/apis/oskel.io/v1alpha1/themes/footer-theme");
  EXPECT_EQ(r.status, 429);
  EXPECT_NE(r.body.find(R"("code":8)"), std::string::npos) << r.body.substr(0, 200);
}

// Uses a raw socket because Send() would block for the answer. Closing it must cancel the gRPC
// call, which ListProducts notices in its polling loop and reports through products_cancelled.
TEST_F(OskelGatewayTest, ClientGoneCancelsTheCall) {
  service_.products_wait = true;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), http_->port()});
    std::string req = "GET /apis/oskel.io/v1alpha1/products HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(sock, boost::asio::buffer(req));
    ASSERT_TRUE(Eventually([&] { return !service_.Values("pattern").empty(); }))
        << "the products call never reached the handler (no pattern metadata recorded)";
  }  // the client goes away with its answer pending
  std::unique_lock<std::mutex> lock(service_.latch_mu);
  // The predicate is checked before waiting, so a cancellation that happened earlier is not
  // missed.
  service_.latch_cv.wait_for(lock, std::chrono::seconds(30),
                             [&] { return service_.products_cancelled; });
  EXPECT_TRUE(service_.products_cancelled);
}

// Calls the backend directly, without mux or HTTP server, and drops the caller while ListProducts
// is still waiting.
TEST_F(OskelGatewayTest, DroppedCallerEndsItsCallsFirst) {
  // A call's context holds the channel as well; the caller is only gone once
  // its calls are, so the channel is never released on a completion thread.
  service_.products_wait = true;
  grpc::Status error;
  auto caller = gw::UnaryCaller::Dial(":" + std::to_string(grpc_port_), {}, &error);
  ASSERT_TRUE(caller) << error.error_message();
  std::atomic<bool> done{false};
  grpc::StatusCode code = grpc::StatusCode::OK;
  // The callback refers to locals of this test, so it has to run before they go out of scope. It
  // sets `done` last, which makes `code` readable once `done` is seen.
  caller->Call("/oskel.io.api.oskel.v1alpha1.Oskel/ListProducts", "", {{"x-probe", "1"}}, std::nullopt,
               [&](grpc::Status status, std::string, gw::ServerMetadata) {
                 code = status.error_code();
                 done = true;
               });
  ASSERT_TRUE(Eventually([&] { return !service_.Values("x-probe").empty(); }))
      << "the ListProducts call never reached the handler (no x-probe metadata recorded)";
  caller.reset();
  // Checked without waiting: reset() may return only after the pending call has completed with
  // CANCELLED.
  EXPECT_TRUE(done);
  EXPECT_EQ(code, grpc::StatusCode::CANCELLED);
}

// Answers on one connection must come back in request order and leave it open for more.
TEST_F(OskelGatewayTest, KeepAliveAndPipelinedRequests) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), http_->port()});
  // Two requests in one write, then a third after the answers.
  std::string two =
      "GET /apis/oskel.io/v1alpha1/version HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /apis/oskel.io/v1alpha1/resource/pods?type=BY_POD HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(sock, boost::asio::buffer(two));
  // One buffer serves all three reads, because a read may already take in bytes of the next
  // answer; a new buffer would lose them.
  beast::flat_buffer buf;
  for (int i = 0; i < 2; ++i) {
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    EXPECT_EQ(res.result_int(), 200);
  }
  http::request<http::string_body> req{http::verb::get, "/apis/oskel.io/v1alpha1/products", 11};
  req.set(http::field::host, "x");
  http::write(sock, req);
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  EXPECT_EQ(res.body(), R"({"items":[]})");
  std::lock_guard<std::mutex> lock(service_.mu);
  // 2 is BY_POD from the second pipelined request; the products call after it does not touch
  // last_type.
  EXPECT_EQ(service_.last_type, 2);
}

// The value is digits followed by a unit, so "10S" means ten seconds. One that does not parse is
// answered with 400 instead of being ignored.
TEST_F(OskelGatewayTest, GrpcTimeoutHeader) {
  Reply r = Get("/apis/oskel.io/v1alpha1/version", {{"Grpc-Timeout", "abc"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"code":3,"message":"invalid grpc-timeout: abc","details":[]})");
  r = Get("/apis/oskel.io/v1alpha1/version", {{"Grpc-Timeout", "10S"}});
  EXPECT_EQ(r.status, 200);
}

TEST(OskelRoutes, TableAndPatterns) {
  const auto& routes = v1::OskelRoutes();
  ASSERT_EQ(routes.size(), 7u);
  EXPECT_EQ(v1::pattern_Oskel_GetResourceSummary_0().pool(),
            (std::vector<std::string>{"apis", "oskel.io", "v1alpha1", "resource", "summary"}));
  // Each path is written twice, as a template string and as pattern segments. This loop ties them
  // together by printing the pattern and by compiling the template, and checks that only
  // GetPodSummary has a query filter.
  for (const auto& r : routes) {
    EXPECT_EQ(r.http_method, "GET");
    EXPECT_EQ(r.pattern.ToString(), r.path_template);
    auto compiled = gw::CompileTemplate(r.path_template);
    ASSERT_TRUE(compiled);
    EXPECT_EQ(*gw::Pattern::New(*compiled), r.pattern);
    EXPECT_EQ(r.query_filter.has_value(), r.grpc_method.ends_with("/GetPodSummary"));
  }
  EXPECT_TRUE(v1::filter_Oskel_GetPodSummary_0().empty());
}

// A failed dial returns before the first HandleRoute() call, so the mux receives no routes.
TEST(OskelRoutes, DialFailureRegistersNothing) {
  gw::ServeMux mux;
  EXPECT_FALSE(v1::RegisterOskelHandlerFromEndpoint(mux, "", {}).ok());
}

}  // namespace
