#include "platform/gateway/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "gatewaytest/service.pb.h"
#include "platform/gateway/errors.h"
#include "platform/gateway/invoker.h"
#include "platform/gateway/mux.h"
#include "platform/net/budget.h"
#include "test/support/eventually.h"
#include "test/support/log_capture.h"
#include "test/support/http_serve_options.h"

namespace gw = oskel::gateway;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Hands every request's responder to the test, which answers it itself and
// may keep it afterwards, as a handler answering from a thread of its own
// (a gRPC completion) does until that thread is done with it.
class HeldHandler : public gw::HttpHandler {
 public:
  void ServeHttp(gw::HttpRequest request, gw::Responder respond) const override {
    std::lock_guard<std::mutex> lock(mu_);
    responder_ = std::move(respond);
    connection_ = request.cancel;
    cv_.notify_all();
  }

  // Waits for a request, then returns its responder and a weak reference to
  // its connection's state.
  std::pair<gw::Responder, std::weak_ptr<gw::CancelSignal>> Take() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return static_cast<bool>(responder_); });
    return {std::exchange(responder_, nullptr), std::exchange(connection_, {})};
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable gw::Responder responder_;
  mutable std::weak_ptr<gw::CancelSignal> connection_;
};

int GetOnce(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "x");
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  return res.result_int();
}  // the client closes its connection

TEST(HttpServer, AnsweringThreadNeverHoldsTheConnection) {
  // The answering thread may hold its responder for a while after answering;
  // the connection must not live on with it, or it would be released there,
  // racing with the server's own teardown.
  auto handler = std::make_shared<HeldHandler>();
  gw::HttpServer server(handler, "127.0.0.1", 0, 2, oskel::testing::TestServeOptions());
  int status = 0;
  std::thread client([&] { status = GetOnce(server.port()); });
  auto [respond, connection] = handler->Take();
  gw::HttpResponse answer;
  answer.status = 204;
  respond(std::move(answer));
  client.join();
  EXPECT_EQ(status, 204);
  // The client has gone; the server lets go of the connection on its own
  // threads while `respond` is still held here.
  EXPECT_TRUE(oskel::testing::Eventually([&] { return connection.expired(); }, std::chrono::seconds(30)));
  respond = nullptr;
}

TEST(HttpServer, StopsWithAnswersLeftUndelivered) {
  // A request whose answer comes after the server stopped: the server waits
  // for the answer, which then lands in the stopped server and goes with it.
  auto handler = std::make_shared<HeldHandler>();
  auto server = std::make_unique<gw::HttpServer>(handler, "127.0.0.1", 0, 1, oskel::testing::TestServeOptions());
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
  http::request<http::string_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "x");
  http::write(sock, req);
  auto [respond, connection] = handler->Take();
  std::thread stopper([&] { server.reset(); });
  gw::HttpResponse answer;
  answer.status = 200;
  respond(std::move(answer));
  respond = nullptr;
  stopper.join();
  EXPECT_TRUE(connection.expired());
}

// Answers every request at once with 200 and the size of its body.
class SizeHandler : public gw::HttpHandler {
 public:
  void ServeHttp(gw::HttpRequest request, gw::Responder respond) const override {
    gw::HttpResponse answer;
    answer.status = 200;
    answer.body = std::to_string(request.body.size());
    respond(std::move(answer));
  }
};

boost::asio::ip::tcp::socket Connect(boost::asio::io_context& io, std::uint16_t port) {
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  return sock;
}

// Writes `wire` (as far as the server takes it) and reads one answer.
http::response<http::string_body> Exchange(boost::asio::ip::tcp::socket& sock, const std::string& wire) {
  beast::error_code ignored;
  boost::asio::write(sock, boost::asio::buffer(wire), ignored);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res, ignored);
  return res;
}

// Whether an answer has arrived on `sock` within `ms`.
bool Answered(boost::asio::ip::tcp::socket& sock, int ms) {
  pollfd readable{sock.native_handle(), POLLIN, 0};
  return ::poll(&readable, 1, ms) == 1;
}

// Whether the server has ended the connection (closed or reset it) within
// `ms`, whatever it sent before; the socket is not read.
bool Ended(boost::asio::ip::tcp::socket& sock, int ms) {
  pollfd ended{sock.native_handle(), POLLRDHUP, 0};  // a reset reports POLLHUP and POLLERR
  return ::poll(&ended, 1, ms) == 1;
}

TEST(HttpServer, ChunkExtensionsAndTrailersAreBoundedLikeHeaders) {
  // The parser keeps a chunk's line, and the trailer fields, whole until
  // they end; both are held to the read buffer, on every method.
  auto handler = std::make_shared<SizeHandler>();
  gw::HttpServer server(handler, "127.0.0.1", 0, 1, oskel::testing::TestServeOptions());
  const std::string big(1 << 20, 'e');
  std::string bigTrailers;
  while (bigTrailers.size() < (1u << 20)) bigTrailers += "X-T: " + std::string(90, 't') + "\r\n";
  std::string fitTrailers;
  while (fitTrailers.size() < 60 * 1024) fitTrailers += "X-T: " + std::string(90, 't') + "\r\n";
  struct Case {
    const char* what;
    std::string method;
    std::string chunks;  // after the head
    int status;
    std::string body;  // the answer's, when set
  } cases[] = {
      {"small extension and trailers", "POST", "3;a=b\r\nabc\r\n0;c\r\nX-A: 1\r\nX-B: 2\r\n\r\n", 200, "3"},
      {"a 60 KiB extension", "POST", "3;a=" + std::string(60 * 1024, 'e') + "\r\nabc\r\n0\r\n\r\n", 200, "3"},
      {"60 KiB of trailers", "PUT", "3\r\nabc\r\n0\r\n" + fitTrailers + "\r\n", 200, "3"},
      {"a 1 MiB extension", "POST", "3;a=" + big + "\r\nabc\r\n0\r\n\r\n", 400, "chunk extension too long"},
      {"a 1 MiB extension on GET", "GET", "3;a=" + big + "\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"a 1 MiB extension after a chunk", "DELETE", "3\r\nabc\r\n3;a=" + big + "\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"a 1 MiB extension on the last chunk", "GET", "0;a=" + big + "\r\n\r\n", 400, ""},
      {"1 MiB of trailers", "POST", "3\r\nabc\r\n0\r\n" + bigTrailers + "\r\n", 431, "trailer fields too large"},
      {"1 MiB of trailers on GET", "GET", "0\r\n" + bigTrailers + "\r\n", 431, ""},
      {"1 MiB of trailers on DELETE", "DELETE", "3\r\nabc\r\n0\r\n" + bigTrailers + "\r\n", 431, ""},
      {"one 1 MiB trailer field", "PATCH", "0\r\nX-T: " + big + "\r\n\r\n", 431, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    auto sock = Connect(io, server.port());
    auto res = Exchange(sock, c.method + " /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks);
    EXPECT_EQ(res.result_int(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body(), c.body);
    }
  }
}

TEST(HttpServer, RequestBodiesHoldTheBoundAcrossConnectionsByTheBytesThatHaveCome) {
  // A budget of 1 MiB for all connections. Four requests declare 512 KiB
  // each, twice the budget between them: what they declare holds nothing,
  // what they send does. Having sent 256 KiB each, and then nothing, they
  // hold it all.
  auto handler = std::make_shared<SizeHandler>();
  gw::HttpServeOptions options = oskel::testing::TestServeOptions();
  options.bodies = std::make_shared<oskel::net::Budget>(1 << 20);
  gw::HttpServer server(handler, "127.0.0.1", 0, 2, options);
  const std::string half = std::to_string(512 * 1024);
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(Connect(io, server.port()));
    beast::error_code ec;  // a refusal may reset the connection while it is written to
    boost::asio::write(slow.back(),
                       boost::asio::buffer("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + half + "\r\n\r\n" +
                                           std::string(256 * 1024, 'a')),
                       ec);
  }
  ASSERT_TRUE(oskel::testing::Eventually([&] { return options.bodies->Held() == (1u << 20); }))
      << "waiting for the four bodies' bytes to be taken; held " << options.bodies->Held();
  for (auto& s : slow) EXPECT_FALSE(Answered(s, 0)) << "a body refused for the length it declared";

  // With nothing left, any further body is refused at once, before its
  // bytes are read (or a 100 Continue asks for them), chunked or not.
  struct Case {
    const char* what;
    std::string head;
  } refused[] = {
      {"a declared length", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"},
      {"100-continue", "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"},
      {"chunked", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto sock = Connect(io, server.port());
    auto res = Exchange(sock, c.head);
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(res.body(), "too many request bodies being read, try again later");
  }
  EXPECT_EQ(options.bodies->Refused(), 3u);
  // Requests without a body are answered as before; the slow ones wait on.
  {
    auto sock = Connect(io, server.port());
    EXPECT_EQ(Exchange(sock, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 200);
  }
  for (auto& s : slow) EXPECT_FALSE(Answered(s, 0));

  // One leaves: its bytes go back, and bodies that fit in what is left are
  // read, whatever they declare.
  slow[1].close();
  ASSERT_TRUE(oskel::testing::Eventually([&] { return options.bodies->Held() == (768u << 10); }))
      << "waiting for a body to be given back; held " << options.bodies->Held();
  {
    auto sock = Connect(io, server.port());
    auto res = Exchange(sock, "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "4\r\nabcd\r\n0\r\n\r\nPOST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "4");
  }
  // One sends more, leaving 4 KiB: a body whose bytes come when fewer than
  // they are left is refused then.
  boost::asio::write(slow[0], boost::asio::buffer(std::string(252 * 1024, 'a')));
  ASSERT_TRUE(oskel::testing::Eventually([&] { return options.bodies->Held() == (1020u << 10); }))
      << "waiting for the bytes sent to be taken; held " << options.bodies->Held();
  {
    auto sock = Connect(io, server.port());
    auto res = Exchange(sock, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 8192\r\n\r\n" + std::string(8192, 'c'));
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(res.body(), "too many request bodies being read, try again later");
  }
  // Its bytes went back with it; the last 4 KiB of the slow one fit, and it
  // is read to its end, its bytes going back once it is.
  {
    auto res = Exchange(slow[0], std::string(4 * 1024, 'a'));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), half);
  }
  EXPECT_TRUE(oskel::testing::Eventually([&] { return options.bodies->Held() == (512u << 10); }))
      << "waiting for the body read to be given back; held " << options.bodies->Held();
  slow.clear();
  EXPECT_TRUE(oskel::testing::Eventually([&] { return options.bodies->Held() == 0; }))
      << "waiting for every body to be given back; held " << options.bodies->Held();
}

TEST(HttpServer, RefusedBodiesAreLoggedOnceAWhileWithTheirCount) {
  std::ostringstream lines;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines)));
  auto count = [&] {
    const std::string all = lines.str();
    return std::count(all.begin(), all.end(), '\n');
  };
  {
    // A thousand refusals within the interval: one line.
    gw::HttpServeWarnings warnings(std::chrono::hours(1));
    oskel::net::Budget budget(10);
    EXPECT_TRUE(budget.TryTake(10));
    for (int i = 0; i < 1000; ++i) {
      EXPECT_FALSE(budget.TryTake(1));
      warnings.BodyRefused(budget);
    }
    EXPECT_EQ(count(), 1);
    EXPECT_NE(lines.str().find("1 since the last such line; request bodies being read hold 10 of 10 bytes"),
              std::string::npos)
        << lines.str();
  }
  lines.str("");
  {
    // The next line, once the interval has passed, counts what it left out.
    gw::HttpServeWarnings warnings(std::chrono::milliseconds(20));
    oskel::net::Budget budget(1);
    int refused = 0;
    EXPECT_TRUE(oskel::testing::Eventually([&] {
      warnings.BodyRefused(budget);
      ++refused;
      return count() >= 2;
    })) << "waiting for a second line: " << lines.str();
    EXPECT_NE(lines.str().find(std::to_string(refused - 1) + " since the last such line"), std::string::npos)
        << refused << " refused: " << lines.str();
  }
  spdlog::set_default_logger(previous);
}

// What the server sends until it closes the connection, or until `limit`
// passes without that (a guard against a test that would hang). `*closed`
// tells which.
std::string ReadUntilClosed(boost::asio::ip::tcp::socket& sock, bool* closed,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::string all;
  *closed = false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return all;
    pollfd readable{sock.native_handle(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) != 1) continue;
    char buf[4096];
    const ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) {  // the end, or a reset
      *closed = true;
      return all;
    }
    all.append(buf, static_cast<size_t>(n));
  }
}

// Whether the log holds a line containing `text`.
bool Logged(const oskel::testing::LogCapture& log, const std::string& text) {
  for (const auto& line : log.Lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(HttpServer, BodiesThatSendNothingAreEndedAndTheirBytesGivenBack) {
  // Bodies that stop coming hold the budget, by the bytes they sent, only
  // until the time limit between their bytes: then 408, their bytes go
  // back, and bodies are read again. Without a minimum rate, a body that
  // keeps coming, however slowly, is read to its end.
  oskel::testing::LogCapture log;
  auto handler = std::make_shared<SizeHandler>();
  gw::HttpServeOptions options = oskel::testing::TestServeOptions();
  options.bodies = std::make_shared<oskel::net::Budget>(1 << 20);
  options.body_timeout = std::chrono::seconds(3);
  options.warnings = std::make_shared<gw::HttpServeWarnings>(std::chrono::hours(1));
  gw::HttpServer server(handler, "127.0.0.1", 0, 2, options);
  boost::asio::io_context io;
  struct Case {
    const char* what;
    std::string wire;
    std::string before;  // what the server answers before the 408
  } stalled[] = {
      {"a declared length, none of it sent", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 524288\r\n\r\n", ""},
      {"a declared length, some of it sent",
       "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(768 * 1024, 's'), ""},
      {"after a 100 Continue",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 131072\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\n"},
      {"a chunk on GET, some of it sent",
       "GET /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40000\r\n" + std::string(256 * 1024 - 64, 'c'),
       ""},
  };
  std::vector<boost::asio::ip::tcp::socket> socks;
  for (const auto& c : stalled) {
    socks.push_back(Connect(io, server.port()));
    boost::asio::write(socks.back(), boost::asio::buffer(c.wire));
  }
  // What they sent: all of the budget but 64 bytes.
  constexpr std::uint64_t kStalled = (1u << 20) - 64;
  ASSERT_TRUE(oskel::testing::Eventually([&] { return options.bodies->Held() == kStalled; }))
      << "waiting for the stalled bodies' bytes to be taken; held " << options.bodies->Held();

  // Meanwhile a body that does not fit is refused.
  {
    auto sock = Connect(io, server.port());
    EXPECT_EQ(Exchange(sock, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'c'))
                  .result_int(),
              503);
  }
  // A client sending its body a byte at a time, each well within the limit
  // of the one before, for longer than the limit.
  http::response<http::string_body> honest;
  std::jthread slow([&] {  // joined on the way out, whatever fails
    auto sock = Connect(io, server.port());
    boost::asio::write(sock, boost::asio::buffer(std::string("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n")));
    for (int i = 0; i < 29; ++i) {
      boost::asio::write(sock, boost::asio::buffer(std::string("b")));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    honest = Exchange(sock, "b");
  });

  for (size_t i = 0; i < socks.size(); ++i) {
    SCOPED_TRACE(stalled[i].what);
    bool closed = false;
    const std::string answer = ReadUntilClosed(socks[i], &closed, std::chrono::seconds(30));
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.rfind(stalled[i].before + "HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\n\r\nrequest body not received in time"), std::string::npos) << answer;
  }
  slow.join();
  EXPECT_EQ(honest.result_int(), 200);
  EXPECT_EQ(honest.body(), "30");
  EXPECT_TRUE(oskel::testing::Eventually([&] { return options.bodies->Held() == 0; }))
      << "waiting for every body to be given back; held " << options.bodies->Held();
  {
    auto sock = Connect(io, server.port());
    auto res = Exchange(sock, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 131072\r\n\r\n" + std::string(131072, 'c'));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "131072");
  }
  // One line for the four, which says what ended them.
  EXPECT_TRUE(Logged(log, "HTTP/1 requests answered 408 and closed: 1 since the last such line; their body "
                          "sent nothing for 3 s"));
}

TEST(HttpServer, BodiesSlowerThanTheMinimumRateAreEndedAtTheTimeLimit) {
  // From the body time limit after its head on, a body must have averaged
  // the minimum rate since its head. One that sends a byte at a time, each
  // well within the time limit of the one before, holds its connection and
  // its bytes no longer than the time limit; a body at the rate or faster
  // is read to its end, however long that takes.
  oskel::testing::LogCapture log;
  auto handler = std::make_shared<SizeHandler>();
  gw::HttpServeOptions options = oskel::testing::TestServeOptions();
  options.bodies = std::make_shared<oskel::net::Budget>(1 << 20);
  options.body_timeout = std::chrono::seconds(1);
  options.body_min_rate = 1000;
  options.warnings = std::make_shared<gw::HttpServeWarnings>(std::chrono::hours(1));
  gw::HttpServer server(handler, "127.0.0.1", 0, 2, options);
  struct Case {
    const char* what;
    std::string head;
    std::string piece;  // sent every `every` until the body is whole or answered
    int pieces;
    int every_ms;
    std::string answer;  // its start
  } cases[] = {
      {"a byte every 300 ms", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", "b", 100000, 300,
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"a chunk's byte every 300 ms, on GET",
       "GET /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n", "b", 100000, 300,
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"after a 100 Continue, 100 bytes every 200 ms",
       "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n",
       std::string(100, 'b'), 1000, 200, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 408 Request Timeout\r\n"},
      {"600 bytes every 300 ms, twice the rate, for 1.8 s",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3600\r\nConnection: close\r\n\r\n", std::string(600, 'b'), 6,
       300, "HTTP/1.1 200 OK\r\n"},
      {"a pause, then the rest at once", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\nConnection: close\r\n\r\n",
       std::string(2000, 'b'), 1, 700, "HTTP/1.1 200 OK\r\n"},
  };
  std::vector<std::string> answers(std::size(cases));
  std::vector<std::chrono::milliseconds> took(std::size(cases));
  std::vector<int> cut(std::size(cases));  // ended by the server while the client still sent
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < std::size(cases); ++i) {
      clients.emplace_back([&, i] {
        const Case& c = cases[i];
        boost::asio::io_context io;
        auto sock = Connect(io, server.port());
        const auto start = std::chrono::steady_clock::now();
        boost::asio::write(sock, boost::asio::buffer(c.head));
        // Each pause is a wait for the connection's end, up to 5 s in all.
        for (int n = 0; n < c.pieces && std::chrono::steady_clock::now() - start < std::chrono::seconds(5); ++n) {
          beast::error_code ec;
          if (!Ended(sock, c.every_ms)) boost::asio::write(sock, boost::asio::buffer(c.piece), ec);
          if (Ended(sock, 0) || ec) {
            cut[i] = true;
            break;
          }
        }
        bool closed = false;
        answers[i] = ReadUntilClosed(sock, &closed, std::chrono::seconds(10));
        took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (!closed) answers[i] += "<not closed>";
      });
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(answers[i].rfind(cases[i].answer, 0), 0u) << answers[i];
    if (cases[i].answer.find("408") != std::string::npos) {
      EXPECT_NE(answers[i].find("\r\n\r\nrequest body not received in time"), std::string::npos) << answers[i];
      EXPECT_TRUE(cut[i]) << "not ended while it kept sending, for " << took[i].count() << " ms";
      EXPECT_GE(took[i], options.body_timeout) << "ended before the time limit";
    } else {
      EXPECT_NE(answers[i].find("\r\n\r\n" + std::to_string(cases[i].pieces * cases[i].piece.size())), std::string::npos)
          << answers[i];
    }
  }
  EXPECT_TRUE(oskel::testing::Eventually([&] { return options.bodies->Held() == 0; }))
      << "waiting for every body to be given back; held " << options.bodies->Held();
  EXPECT_TRUE(Logged(log, "their body came slower than 1000 bytes/s on average for more than 1 s"));
}

TEST(HttpServer, HeadsThatDoNotEndAreClosedAndIdleConnectionsToo) {
  // A request head must be whole within its limit of its first byte; a
  // kept-alive connection may wait longer for its next request, which is
  // timed from its own first byte.
  oskel::testing::LogCapture log;
  auto handler = std::make_shared<SizeHandler>();
  gw::HttpServeOptions options = oskel::testing::TestServeOptions();
  options.head_timeout = std::chrono::seconds(2);
  options.idle_timeout = std::chrono::seconds(8);
  options.warnings = std::make_shared<gw::HttpServeWarnings>(std::chrono::hours(1));
  gw::HttpServer server(handler, "127.0.0.1", 0, 2, options);
  boost::asio::io_context io;

  // A head that keeps coming a header at a time and never ends.
  std::string slowloris;
  bool slowlorisClosed = false;
  std::jthread trickle([&] {  // joined on the way out, whatever fails
    auto sock = Connect(io, server.port());
    boost::asio::write(sock, boost::asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: x\r\n")));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && !Answered(sock, 100)) {
      beast::error_code ec;
      boost::asio::write(sock, boost::asio::buffer(std::string("X-A: 1\r\n")), ec);
      if (ec) break;
    }
    slowloris = ReadUntilClosed(sock, &slowlorisClosed, std::chrono::seconds(30));
  });
  // A connection that sends nothing at all, and one that goes idle after
  // its first request.
  auto silent = Connect(io, server.port());
  auto idle = Connect(io, server.port());
  EXPECT_EQ(Exchange(idle, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 200);

  // A head in pieces, each soon after the one before, and on the same
  // connection, after a pause longer than a head may take, another request.
  auto honest = Connect(io, server.port());
  for (const char* piece : {"GET /x HT", "TP/1.1\r\nHo", "st: x\r\n", "\r\n"}) {
    boost::asio::write(honest, boost::asio::buffer(std::string(piece)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  {
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(honest, buf, res, ec);
    EXPECT_EQ(res.result_int(), 200) << ec.message();
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(Exchange(honest, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 200);

  trickle.join();
  EXPECT_TRUE(slowlorisClosed);
  // The answer may be lost to the reset of a connection still being written to.
  if (!slowloris.empty()) {
    EXPECT_EQ(slowloris.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << slowloris;
    EXPECT_NE(slowloris.find("\r\n\r\nrequest head not received in time"), std::string::npos) << slowloris;
  }
  bool closed = false;
  EXPECT_EQ(ReadUntilClosed(silent, &closed, std::chrono::seconds(30)), "");
  EXPECT_TRUE(closed) << "a connection that sent nothing";
  closed = false;
  EXPECT_EQ(ReadUntilClosed(idle, &closed, std::chrono::seconds(30)), "");
  EXPECT_TRUE(closed) << "an idle kept-alive connection";
  EXPECT_TRUE(Logged(log, "HTTP/1 connections closed: 1 since the last such line; their request head was not "
                          "whole within 2 s (answered 408 when some of it had come)"));
}

// The service behind the routes, answering inside the process as the
// server's does: an empty message, or NOT_FOUND for "/fail".
class InProcessService : public gw::MessageInvoker {
 public:
  void Call(const std::string& method, std::unique_ptr<google::protobuf::Message>, gw::Metadata,
            std::optional<std::chrono::nanoseconds>, Done done, std::shared_ptr<gw::CancelSignal>) override {
    if (method.find("NoRule") != std::string::npos) {
      done(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such thing"), nullptr);
      return;
    }
    done(grpc::Status::OK,
         std::make_shared<oskel::rpc::Reply>(std::make_shared<oskel::gatewaytest::Empty>()));
  }
};

// The same through a channel, with the metadata a gRPC server sends.
class ChannelService : public gw::UnaryInvoker {
 public:
  void Call(const std::string& method, std::string, const gw::Metadata&, std::optional<std::chrono::nanoseconds>,
            Done done, std::shared_ptr<gw::CancelSignal>) override {
    gw::ServerMetadata md;
    md.header = {{"x-answer", "42"}};
    md.trailer = {{"x-trail", "done"}, {"x-more", "yes"}};
    if (method.find("NoRule") != std::string::npos) {
      done(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such thing"), "", md);
      return;
    }
    done(grpc::Status::OK, "", md);
  }
};

gw::Route TestRoute(const std::string& path, const std::string& method) {
  return gw::Route{"GET", path, gw::Pattern::MustCompile(path), "/oskel.gatewaytest.Things/" + method, "",
                   std::nullopt, "oskel.gatewaytest.Empty", "oskel.gatewaytest.Empty"};
}

TEST(HttpServer, RepliesAreChunkedWithTheirTrailersWhenTheRequestAcceptsThem) {
  auto mux = std::make_shared<gw::ServeMux>();
  auto inProcess = std::make_shared<InProcessService>();
  auto channel = std::make_shared<ChannelService>();
  ASSERT_TRUE(mux->HandleRoute(TestRoute("/in/ok", "Version"), std::static_pointer_cast<gw::MessageInvoker>(inProcess)).ok());
  ASSERT_TRUE(mux->HandleRoute(TestRoute("/in/fail", "NoRule"), std::static_pointer_cast<gw::MessageInvoker>(inProcess)).ok());
  ASSERT_TRUE(mux->HandleRoute(TestRoute("/channel/ok", "Version"), std::static_pointer_cast<gw::UnaryInvoker>(channel)).ok());
  ASSERT_TRUE(mux->HandleRoute(TestRoute("/channel/fail", "NoRule"), std::static_pointer_cast<gw::UnaryInvoker>(channel)).ok());
  gw::HttpServer server(mux, "127.0.0.1", 0, 1, oskel::testing::TestServeOptions());
  const std::string kTrailers = "Grpc-Trailer-x-trail: done\r\nGrpc-Trailer-x-more: yes\r\n";
  struct Case {
    const char* what;
    std::string path, te;
    int version;
    int status;
    std::string body;
    bool chunked;
    std::string trailers;  // after the last chunk
  } cases[] = {
      {"in process", "/in/ok", "trailers", 11, 200, "{}", true, ""},
      {"in process, failed", "/in/fail", "trailers", 11, 404, R"({"code":5,"message":"no such thing","details":[]})",
       true, ""},
      {"with other codings", "/in/ok", "deflate, Trailers", 11, 200, "{}", true, ""},
      {"no route", "/none", "trailers", 11, 404, R"({"code":5,"message":"Not Found","details":[]})", true, ""},
      {"through a channel", "/channel/ok", "trailers", 11, 200, "{}", true, kTrailers},
      {"through a channel, failed", "/channel/fail", "trailers", 11, 404,
       R"({"code":5,"message":"no such thing","details":[]})", true, kTrailers},
      {"without TE", "/channel/ok", "", 11, 200, "{}", false, ""},
      {"without TE, in process", "/in/ok", "", 11, 200, "{}", false, ""},
      {"HTTP/1.0, which cannot take a chunked body", "/channel/ok", "trailers", 10, 200, "{}", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    auto sock = Connect(io, server.port());
    std::string wire = "GET " + c.path + (c.version == 11 ? " HTTP/1.1" : " HTTP/1.0") +
                       "\r\nHost: x\r\nConnection: close\r\n";
    if (!c.te.empty()) wire += "TE: " + c.te + "\r\n";
    boost::asio::write(sock, boost::asio::buffer(wire + "\r\n"));
    bool closed = false;
    const std::string answer = ReadUntilClosed(sock, &closed);
    ASSERT_TRUE(closed) << answer;
    const size_t headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << answer;
    const std::string head = answer.substr(0, headEnd + 2), rest = answer.substr(headEnd + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << head;
    if (c.path.rfind("/channel/", 0) == 0) {
      EXPECT_NE(head.find("\r\nGrpc-Metadata-x-answer: 42\r\n"), std::string::npos) << head;
    }
    if (c.chunked) {
      EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
      char size[16];
      std::snprintf(size, sizeof size, "%zx", c.body.size());
      EXPECT_EQ(rest, std::string(size) + "\r\n" + c.body + "\r\n0\r\n" + c.trailers + "\r\n");
      if (c.trailers.empty()) {
        EXPECT_EQ(head.find("Trailer:"), std::string::npos) << head;
      } else {
        EXPECT_NE(head.find("\r\nTrailer: Grpc-Trailer-x-trail, Grpc-Trailer-x-more\r\n"), std::string::npos) << head;
      }
    } else {
      EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
      EXPECT_EQ(head.find("Trailer"), std::string::npos) << head;
      EXPECT_EQ(rest, c.body);
    }
  }
}

// What the server sends until its first blank line (the end of an answer's
// head) and whatever came with it.
std::string ReadHead(boost::asio::ip::tcp::socket& sock) {
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (!Answered(sock, 10000)) break;
    char buf[4096];
    const ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(HttpServer, HeadIsAnsweredWithoutABody) {
  // Whatever the answer (a route's reply, a refusal, one that would go
  // chunked), HEAD gets its head alone, saying the body's length; the next
  // answer on the connection is read whole after it.
  auto mux = std::make_shared<gw::ServeMux>();
  auto inProcess = std::make_shared<InProcessService>();
  ASSERT_TRUE(mux->HandleRoute(TestRoute("/in/ok", "Version"), std::static_pointer_cast<gw::MessageInvoker>(inProcess)).ok());
  gw::Route head = TestRoute("/head/ok", "Version");
  head.http_method = "HEAD";
  ASSERT_TRUE(mux->HandleRoute(head, std::static_pointer_cast<gw::MessageInvoker>(inProcess)).ok());
  gw::HttpServer server(mux, "127.0.0.1", 0, 1, oskel::testing::TestServeOptions());
  const std::string kNotAllowed = R"({"code":12,"message":"Method Not Allowed","details":[]})";
  const std::string kNotFound = R"({"code":5,"message":"Not Found","details":[]})";
  struct Case {
    const char* what;
    std::string path, te;
    std::string status;  // the status line
    std::size_t length;  // what Content-Length says
  } cases[] = {
      {"a GET route", "/in/ok", "", "HTTP/1.1 405 Method Not Allowed", kNotAllowed.size()},
      {"a GET route, to a client that takes trailers", "/in/ok", "trailers", "HTTP/1.1 405 Method Not Allowed",
       kNotAllowed.size()},
      {"no route", "/none", "", "HTTP/1.1 404 Not Found", kNotFound.size()},
      {"a HEAD route", "/head/ok", "", "HTTP/1.1 200 OK", 2},
      {"a HEAD route, to a client that takes trailers", "/head/ok", "trailers", "HTTP/1.1 200 OK", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    auto sock = Connect(io, server.port());
    std::string wire = "HEAD " + c.path + " HTTP/1.1\r\nHost: x\r\n";
    if (!c.te.empty()) wire += "TE: " + c.te + "\r\n";
    boost::asio::write(sock, boost::asio::buffer(wire + "\r\n"));
    std::string all = ReadHead(sock);
    const size_t headEnd = all.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << all;
    const std::string answer = all.substr(0, headEnd + 2);
    EXPECT_EQ(answer.rfind(c.status + "\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(c.length) + "\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Transfer-Encoding"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;

    boost::asio::write(sock, boost::asio::buffer(std::string("GET /in/ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    bool closed = false;
    const std::string next = all.substr(headEnd + 4) + ReadUntilClosed(sock, &closed, std::chrono::seconds(30));
    EXPECT_TRUE(closed);
    EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
    const size_t nextEnd = next.find("\r\n\r\n");
    ASSERT_NE(nextEnd, std::string::npos) << next;
    EXPECT_NE(next.find("\r\nContent-Length: 2\r\n"), std::string::npos) << next;
    EXPECT_EQ(next.substr(nextEnd + 4), "{}");
  }
}

// Answers every request with a large body, one copy shared by all its
// answers, or "/small" with 64 KiB of its own.
class LargeHandler : public gw::HttpHandler {
 public:
  explicit LargeHandler(std::size_t size) : body_(std::make_shared<const std::string>(size, 'x')) {}
  void ServeHttp(gw::HttpRequest request, gw::Responder respond) const override {
    gw::HttpResponse answer;
    if (request.target == "/small") {
      answer.body.assign(64 * 1024, 's');
    } else {
      answer.shared_body = body_;
    }
    respond(std::move(answer));
  }

 private:
  std::shared_ptr<const std::string> body_;
};

// A client socket whose receive buffer stays small (64 KiB), so that a
// client that does not read holds up the server's writes soon.
boost::asio::ip::tcp::socket ConnectReceivingLittle(boost::asio::io_context& io, std::uint16_t port) {
  boost::asio::ip::tcp::socket sock(io);
  sock.open(boost::asio::ip::tcp::v4());
  sock.set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  return sock;
}

// Reads one answer as a client that takes `burst` bytes, then pauses for
// `pause` (none: at full speed); returns its body, or what came of it.
std::string ReadPaced(boost::asio::ip::tcp::socket& sock, std::size_t burst, std::chrono::milliseconds pause) {
  std::string got;
  size_t bodyStart = std::string::npos, length = 0, sincePause = 0;
  std::vector<char> buf(64 * 1024);
  while (bodyStart == std::string::npos || got.size() - bodyStart < length) {
    if (!Answered(sock, 10000)) break;
    const ssize_t n = ::recv(sock.native_handle(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
    if (bodyStart == std::string::npos) {
      if (const size_t end = got.find("\r\n\r\n"); end != std::string::npos) {
        bodyStart = end + 4;
        const size_t at = got.find("Content-Length: ");
        if (at < end) length = std::stoul(got.substr(at + 16));
      }
    }
    sincePause += static_cast<size_t>(n);
    if (pause.count() > 0 && sincePause >= burst) {
      std::this_thread::sleep_for(pause);
      sincePause = 0;
    }
  }
  return bodyStart == std::string::npos ? "" : got.substr(bodyStart);
}

TEST(HttpServer, AnswersTheClientDoesNotReadEndTheConnectionInTime) {
  // An answer whose write takes no byte for the send time limit ends its
  // connection with a reset: a client that sends requests and never reads
  // the answers, pipelined or one at a time, holds its connection no longer.
  // A client that keeps reading, however slowly, gets all of a large answer
  // and keeps its connection.
  oskel::testing::LogCapture log;
  constexpr std::size_t kLarge = 12'000'000;
  auto handler = std::make_shared<LargeHandler>(kLarge);
  gw::HttpServeOptions options = oskel::testing::TestServeOptions();
  options.send_timeout = std::chrono::milliseconds(500);
  options.warnings = std::make_shared<gw::HttpServeWarnings>(std::chrono::hours(1));
  gw::HttpServer server(handler, "127.0.0.1", 0, 2, options);

  struct Stalled {
    const char* what;
    std::string request;
    int count;     // sent at most
    int every_ms;  // apart
  } stalled[] = {
      {"large answers, pipelined", "GET /large HTTP/1.1\r\nHost: x\r\n\r\n", 16, 0},
      {"small answers, one at a time", "GET /small HTTP/1.1\r\nHost: x\r\n\r\n", 2000, 5},
  };
  struct Reader {
    const char* what;
    std::size_t burst;
    int pause_ms;
  } readers[] = {
      {"at full speed", 0, 0},
      {"1 MiB at a time, 100 ms apart", 1 << 20, 100},
  };
  std::vector<int> ended(std::size(stalled));
  std::vector<std::string> read(std::size(readers)), small(std::size(readers));
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < std::size(stalled); ++i) {
      clients.emplace_back([&, i] {
        boost::asio::io_context io;
        auto sock = ConnectReceivingLittle(io, server.port());
        const auto start = std::chrono::steady_clock::now();
        if (stalled[i].every_ms == 0) {
          std::string all;
          for (int n = 0; n < stalled[i].count; ++n) all += stalled[i].request;
          boost::asio::write(sock, boost::asio::buffer(all));
        } else {
          for (int n = 0; n < stalled[i].count && std::chrono::steady_clock::now() - start < std::chrono::seconds(5);
               ++n) {
            if (Ended(sock, stalled[i].every_ms)) break;
            beast::error_code ec;
            boost::asio::write(sock, boost::asio::buffer(stalled[i].request), ec);
            if (ec) break;
          }
        }
        ended[i] = Ended(sock, 5000);
      });
    }
    for (size_t i = 0; i < std::size(readers); ++i) {
      clients.emplace_back([&, i] {
        boost::asio::io_context io;
        auto sock = readers[i].pause_ms == 0 ? Connect(io, server.port()) : ConnectReceivingLittle(io, server.port());
        boost::asio::write(sock, boost::asio::buffer(std::string("GET /large HTTP/1.1\r\nHost: x\r\n\r\n")));
        read[i] = ReadPaced(sock, readers[i].burst, std::chrono::milliseconds(readers[i].pause_ms));
        beast::error_code ec;
        boost::asio::write(sock, boost::asio::buffer(std::string("GET /small HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
        small[i] = ReadPaced(sock, 0, std::chrono::milliseconds(0));
      });
    }
  }
  for (size_t i = 0; i < std::size(stalled); ++i) {
    SCOPED_TRACE(stalled[i].what);
    EXPECT_TRUE(ended[i]) << "a client that reads nothing keeps its connection";
  }
  for (size_t i = 0; i < std::size(readers); ++i) {
    SCOPED_TRACE(readers[i].what);
    EXPECT_EQ(read[i].size(), kLarge);
    EXPECT_EQ(read[i].find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(small[i].size(), 64u * 1024) << "the connection ended after the large answer";
  }
  EXPECT_TRUE(Logged(log, "read nothing of an answer for 0.5 s"));
}

// Answers "/n/<count>" with a body of that many bytes of its own, and
// anything else with 100.
class CountHandler : public gw::HttpHandler {
 public:
  void ServeHttp(gw::HttpRequest request, gw::Responder respond) const override {
    gw::HttpResponse answer;
    std::size_t count = 100;
    if (request.target.rfind("/n/", 0) == 0) count = std::stoul(request.target.substr(3));
    answer.body.assign(count, 'x');
    respond(std::move(answer));
  }
};

// Serves connections whose send buffer is set to `send_buffer` bytes (the
// kernel doubles it and keeps it there), on one thread of its own.
class SendBufferServer {
 public:
  SendBufferServer(std::shared_ptr<const gw::HttpHandler> handler, gw::HttpServeOptions options, int send_buffer)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        handler_(std::move(handler)),
        options_(std::move(options)),
        send_buffer_(send_buffer) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SendBufferServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    acceptor_.async_accept(boost::asio::make_strand(io_), [this](beast::error_code ec,
                                                                 boost::asio::ip::tcp::socket sock) {
      if (ec) return;
      sock.set_option(boost::asio::socket_base::send_buffer_size(send_buffer_));
      gw::ServeHttpConnection(std::move(sock), handler_, options_);
      Accept();
    });
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const gw::HttpHandler> handler_;
  gw::HttpServeOptions options_;
  int send_buffer_;
  std::thread thread_;
};

boost::asio::ip::tcp::socket ConnectReceiving(boost::asio::io_context& io, std::uint16_t port, int receive_buffer) {
  boost::asio::ip::tcp::socket sock(io);
  sock.open(boost::asio::ip::tcp::v4());
  sock.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  return sock;
}

// Whether the kernel still has the server's end of the loopback connection
// `client` (in any state: FIN-WAIT-1 with bytes queued, say).
bool ServerEndLives(const boost::asio::ip::tcp::socket& client, std::uint16_t server_port) {
  char key[64];
  std::snprintf(key, sizeof key, "0100007F:%04X 0100007F:%04X", server_port, client.local_endpoint().port());
  std::ifstream tcp("/proc/net/tcp");
  for (std::string line; std::getline(tcp, line);)
    if (line.find(key) != std::string::npos) return true;
  return false;
}

// How a client of the tests below reads what it is answered.
struct Pace {
  std::size_t bytes;  // taken at a time (0: nothing, ever)
  int every_ms;       // apart
};

// Counts the whole answers in `got` from `*at` on, moving `*at` past them.
std::size_t WholeAnswers(const std::string& got, std::size_t* at) {
  std::size_t whole = 0;
  for (;;) {
    const std::size_t end = got.find("\r\n\r\n", *at);
    if (end == std::string::npos) return whole;
    const std::size_t length = got.find("Content-Length: ", *at);
    if (length > end) return whole;
    const std::size_t next = end + 4 + std::stoul(got.substr(length + 16, 20));
    if (next > got.size()) return whole;
    *at = next;
    ++whole;
  }
}

// Reads at `pace` until the server ends the connection, `answers` whole
// answers have come, or `limit` passes. Returns the whole answers that
// came; `*reset` tells whether the server reset the connection.
std::size_t ReadAtPace(boost::asio::ip::tcp::socket& sock, Pace pace, std::size_t answers,
                       std::chrono::milliseconds limit, bool* reset) {
  std::string got;
  std::size_t whole = 0, at = 0;
  *reset = false;
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<char> buf(std::max<std::size_t>(pace.bytes, 1));
  while (whole < answers && std::chrono::steady_clock::now() < until) {
    // A reset is seen before what the receive buffer still holds is read.
    if (Ended(sock, pace.bytes == 0 ? pace.every_ms : 0)) {
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size);
      if (error == ECONNRESET) {
        *reset = true;
        break;
      }
    }
    if (pace.bytes == 0) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(pace.every_ms));
    const ssize_t n = ::recv(sock.native_handle(), buf.data(), pace.bytes, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf.data(), static_cast<size_t>(n));
      whole += WholeAnswers(got, &at);
    } else if (n == 0 || errno != EAGAIN) {
      *reset = n < 0 && errno == ECONNRESET;
      break;
    }
  }
  return whole;
}

TEST(HttpServer, WhatTheClientTookIsWhatItAcknowledged) {
  // The send time limit and the send floor judge what the client
  // acknowledged, not what a write's return says: a reader that keeps
  // taking at a steady pace is never cut, although a write waits behind it
  // far longer than the limit (the kernel wakes a writer once a third of
  // its buffer has room); a client that takes nothing, or crawls, is reset
  // at the limit, also when all its answers sit in the kernel's buffer and
  // no write waits, and when the server ended the connection behind them.
  oskel::testing::LogCapture log;
  gw::HttpServeOptions options = oskel::testing::TestServeOptions();
  options.send_timeout = std::chrono::seconds(1);
  options.send_min_rate = 4000;
  options.idle_timeout = std::chrono::seconds(4);  // closes with a FIN, behind what the kernel holds
  options.warnings = std::make_shared<gw::HttpServeWarnings>(std::chrono::hours(1));
  auto handler = std::make_shared<CountHandler>();
  // A send buffer of 128 KiB: a write waits for about 43 KB to leave, two
  // seconds at 20 KB/s.
  SendBufferServer small(handler, options, 64 * 1024);
  // On loopback the kernel gives a send buffer of megabytes: answers fit.
  gw::HttpServer large(handler, "127.0.0.1", 0, 2, options);

  auto pipelined = [](int count, const std::string& target) {
    std::string all;
    for (int n = 0; n < count; ++n) all += "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    return all;
  };
  struct Case {
    const char* what;
    bool small_send_buffer;
    int receive_buffer;
    std::string requests;
    std::size_t answers;  // requested
    Pace pace;
    bool cut;
  } cases[] = {
      {"20 KB/s of a 200 KB answer through a 128 KiB send buffer", true, 8 * 1024,
       "GET /n/200000 HTTP/1.1\r\nHost: x\r\n\r\n", 1, {2000, 100}, false},
      {"nothing of a 12 MB answer", false, 64 * 1024, "GET /n/12000000 HTTP/1.1\r\nHost: x\r\n\r\n", 1,
       {0, 100}, true},
      {"nothing of 4,000 pipelined answers that fit in the send buffer", false, 64 * 1024,
       pipelined(4000, "/n/100"), 4000, {0, 100}, true},
      {"nothing of a 1 MB answer, its connection closed behind it", false, 64 * 1024,
       "GET /n/1000000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1, {0, 100}, true},
      {"a byte a second of 300 pipelined answers, through a 1 KiB receive buffer", false, 1024,
       pipelined(300, "/n/1000"), 300, {1, 1000}, true},
      // Acknowledged every half a second or so: only the floor cuts it.
      {"2,500 B/s of 300 pipelined answers, through a 1 KiB receive buffer", false, 1024,
       pipelined(300, "/n/1000"), 300, {250, 100}, true},
  };
  struct Seen {
    std::size_t answered = 0;
    bool reset = false;
    std::chrono::milliseconds took{};
    bool server_end_lives = false;
  };
  std::vector<Seen> seen(std::size(cases));
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < std::size(cases); ++i) {
      clients.emplace_back([&, i] {
        const Case& c = cases[i];
        const std::uint16_t port = c.small_send_buffer ? small.port() : large.port();
        boost::asio::io_context io;
        auto sock = ConnectReceiving(io, port, c.receive_buffer);
        const auto start = std::chrono::steady_clock::now();
        boost::asio::write(sock, boost::asio::buffer(c.requests));
        seen[i].answered = ReadAtPace(sock, c.pace, c.answers, std::chrono::seconds(c.cut ? 8 : 30), &seen[i].reset);
        seen[i].took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Nothing of the connection is left in the kernel once it is reset.
        seen[i].server_end_lives = ServerEndLives(sock, port);
        if (!c.cut) {
          // The connection lives on.
          beast::error_code ignored;
          boost::asio::write(sock, boost::asio::buffer(std::string("GET /n/5 HTTP/1.1\r\nHost: x\r\n\r\n")), ignored);
          bool reset = false;
          seen[i].answered += ReadAtPace(sock, {4096, 10}, 1, std::chrono::seconds(5), &reset);
        }
      });
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Seen& s = seen[i];
    if (!cases[i].cut) {
      EXPECT_EQ(s.answered, cases[i].answers + 1) << "after " << s.took.count() << " ms, and the next request";
      EXPECT_FALSE(s.reset);
      continue;
    }
    EXPECT_TRUE(s.reset) << "after " << s.took.count() << " ms, having read " << s.answered << " answers";
    EXPECT_LT(s.answered, cases[i].answers);
    EXPECT_GE(s.took, options.send_timeout / 2);
    EXPECT_LE(s.took, 4 * options.send_timeout) << "cut, but late";
    EXPECT_FALSE(s.server_end_lives) << "the server's end still holds the connection";
  }
  EXPECT_TRUE(Logged(log, "their client read nothing of an answer for 1 s"));
  EXPECT_TRUE(Logged(log, "their client took the answers slower than 4000 bytes/s, more than 0.5 s behind"));
}

}  // namespace
