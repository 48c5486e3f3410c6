// Serving an HttpHandler over HTTP/1.x with Boost.Beast, asynchronously: a
// slow or silent client holds only its own socket, and a handler that
// answers later (a gateway call in flight) holds no serving thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/gateway/http.h"

namespace oskel::gateway {

// Counts answers still pending on handlers, so that the owner of the
// io_context can wait for them before destroying it (an answer is posted to
// the connection's executor, which must still exist then).
class AnswerTracker {
 public:
  void Add();
  void Done();
  void WaitIdle();

 private:
  std::atomic<int> pending_{0};
  std::mutex mu_;  // only for waking WaitIdle
  std::condition_variable cv_;
};

struct HttpServeOptions {
  std::size_t header_limit = 64 * 1024;       // request line and headers; larger: 431
  std::size_t body_limit = 8 * 1024 * 1024;   // larger bodies: 413
  std::shared_ptr<AnswerTracker> tracker;     // optional
};

// Serves requests on an accepted connection until the peer closes it or a
// request cannot be parsed (answered 400 and closed). The socket's executor
// runs the session and must be a strand when its io_context runs on several
// threads; the handler's answer may arrive from any thread. A client that
// closes its connection while an answer is pending fires the request's
// CancelSignal. The io_context must outlive every pending answer (see
// AnswerTracker).
void ServeHttpConnection(boost::asio::ip::tcp::socket socket,
                         std::shared_ptr<const HttpHandler> handler,
                         HttpServeOptions options = {});

// A listener that serves one handler on its own threads.
class HttpServer {
 public:
  // Listens on address:port (port 0 picks a free one).
  HttpServer(std::shared_ptr<const HttpHandler> handler, const std::string& address = "127.0.0.1",
             std::uint16_t port = 0, int threads = 2, HttpServeOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  void Stop();

 private:
  void Accept();
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const HttpHandler> handler_;
  HttpServeOptions options_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace oskel::gateway
