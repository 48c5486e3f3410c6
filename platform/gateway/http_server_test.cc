#include "platform/gateway/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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

}  // namespace
