#include "platform/gateway/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "test/support/eventually.h"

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
  gw::HttpServer server(handler, "127.0.0.1", 0, 2);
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
  auto server = std::make_unique<gw::HttpServer>(handler, "127.0.0.1", 0, 1);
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

TEST(HttpServer, ChunkExtensionsAndTrailersAreBoundedLikeHeaders) {
  // The parser keeps a chunk's line, and the trailer fields, whole until
  // they end; both are held to the read buffer, on every method.
  auto handler = std::make_shared<SizeHandler>();
  gw::HttpServer server(handler, "127.0.0.1", 0, 1);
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

TEST(HttpServer, RequestBodiesBeingReadAreBoundedAcrossConnections) {
  // A budget of 1 MiB for all connections: four requests declaring 256 KiB
  // each, sending a little and then nothing, take it all.
  auto handler = std::make_shared<SizeHandler>();
  gw::HttpServeOptions options;
  options.bodies = std::make_shared<gw::RequestBodyBudget>(1 << 20);
  gw::HttpServer server(handler, "127.0.0.1", 0, 2, options);
  const std::string quarter = std::to_string(256 * 1024);
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(Connect(io, server.port()));
    boost::asio::write(slow.back(), boost::asio::buffer("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + quarter +
                                                        "\r\n\r\nsome"));
  }
  ASSERT_TRUE(oskel::testing::Eventually([&] { return options.bodies->held() == (1u << 20); }))
      << "waiting for the four bodies to be taken; held " << options.bodies->held();

  // Any further body is refused at once, before its bytes are read (or a
  // 100 Continue asked for them); a chunked one when its chunk's line comes.
  struct Case {
    const char* what;
    std::string head;
  } refused[] = {
      {"a declared length", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"},
      {"100-continue", "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"},
      {"a chunk", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto sock = Connect(io, server.port());
    auto res = Exchange(sock, c.head);
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(res.body(), "too many request bodies being read, try again later");
  }
  EXPECT_EQ(options.bodies->refused(), 3u);
  // Requests without a body are answered as before; the slow ones wait on.
  {
    auto sock = Connect(io, server.port());
    EXPECT_EQ(Exchange(sock, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 200);
  }
  for (auto& s : slow) EXPECT_FALSE(Answered(s, 0));

  // One slow request finishes: its bytes go back once it is read, and a
  // body fits again. One leaves: its connection's bytes go back.
  {
    auto res = Exchange(slow[0], std::string(256 * 1024 - 4, 'b'));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), quarter);
  }
  slow[1].close();
  ASSERT_TRUE(oskel::testing::Eventually([&] { return options.bodies->held() == (512u << 10); }))
      << "waiting for two bodies to be given back; held " << options.bodies->held();
  {
    auto sock = Connect(io, server.port());
    auto res = Exchange(sock, "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "4\r\nabcd\r\n0\r\n\r\nPOST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "4");
  }
  slow.clear();
  EXPECT_TRUE(oskel::testing::Eventually([&] { return options.bodies->held() == 0; }))
      << "waiting for every body to be given back; held " << options.bodies->held();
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
    gw::RequestBodyBudget budget(10, std::chrono::hours(1));
    EXPECT_TRUE(budget.Take(10));
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(budget.Take(1));
    EXPECT_EQ(count(), 1);
    EXPECT_NE(lines.str().find("1 since the last such line; request bodies being read hold 10 of 10 bytes"),
              std::string::npos)
        << lines.str();
    budget.Give(10);
    EXPECT_TRUE(budget.Take(10));
  }
  lines.str("");
  {
    // The next line, once the interval has passed, counts what it left out.
    gw::RequestBodyBudget budget(0, std::chrono::milliseconds(20));
    int refused = 0;
    EXPECT_TRUE(oskel::testing::Eventually([&] {
      EXPECT_FALSE(budget.Take(1));
      ++refused;
      return count() >= 2;
    })) << "waiting for a second line: " << lines.str();
    EXPECT_NE(lines.str().find(std::to_string(refused - 1) + " since the last such line"), std::string::npos)
        << refused << " refused: " << lines.str();
  }
  spdlog::set_default_logger(previous);
}

}  // namespace
