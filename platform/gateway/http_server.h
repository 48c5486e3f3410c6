// Serving an HttpHandler over HTTP/1.x with Boost.Beast, asynchronously: a
// slow or silent client holds only its own socket, and a handler that
// answers later (a gateway call in flight) holds no serving thread.
#pragma once

#include <atomic>
#include <chrono>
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
#include "platform/net/budget.h"
#include "platform/net/line_limiter.h"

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

// Warning lines about clients that a flood could repeat without end: bodies
// refused by the body budget (503), request heads and bodies that made no
// progress in time or came too slowly (408), answers the client did not
// take in time or took too slowly. Each kind is written once every `every` at most, with the
// count since its last line. One is shared by all the connections of a
// server.
class HttpServeWarnings {
 public:
  // What a kind's lines held back after its last are told about a period
  // later, by a summary line of its own.
  // (0: every line).
  explicit HttpServeWarnings(std::chrono::steady_clock::duration every)
      : refused_(every, "HTTP/1 requests refused with 503", "requests"),
        heads_(every, "HTTP/1 connections closed for a request head not whole in time", "connections"),
        bodies_(every, "HTTP/1 requests answered 408 and closed for a body that sent nothing in time", "requests"),
        slowBodies_(every, "HTTP/1 requests answered 408 and closed for a body that came too slowly", "requests"),
        sends_(every, "HTTP/1 connections reset for an answer the client did not read in time", "connections"),
        slowSends_(every, "HTTP/1 connections reset for answers the client took too slowly", "connections") {}
  HttpServeWarnings(const HttpServeWarnings&) = delete;
  HttpServeWarnings& operator=(const HttpServeWarnings&) = delete;

  void BodyRefused(const net::Budget& bodies);
  void HeadTimedOut(std::chrono::milliseconds limit);
  void BodyTimedOut(std::chrono::milliseconds limit);
  void BodyTooSlow(std::uint64_t minRate, std::chrono::milliseconds after);
  void SendTimedOut(std::chrono::milliseconds limit);
  void SendTooSlow(std::uint64_t minRate, std::chrono::milliseconds behind);

 private:
  net::LineLimiter refused_, heads_, bodies_, slowBodies_, sends_, slowSends_;
};

// How one connection is served. The sizes carry no values of their own: the
// owner sets them.
struct HttpServeOptions {
  // The request line and headers; larger: 431. A chunk's line (its size and
  // extensions) and the trailer fields (with the last chunk's line) are held
  // to the read buffer, this plus `read_slack`; larger: 400 and 431.
  std::size_t header_limit{};
  std::size_t body_limit{};  // larger bodies: 413
  // What the read buffer holds beyond the header block: room for a watch's
  // read while an answer is pending, and the bound on a chunk's line and on
  // the trailer fields, which the parser keeps in the buffer until they end.
  std::size_t read_slack{};

  // Time limits on a client that makes no progress; zero: none.
  // A request's head must be whole within `head_timeout` of its first byte
  // (the first request's: of ServeHttpConnection; one already read with the
  // request before it: of the end of that one's answer); otherwise it is
  // answered 408 and the connection closed.
  std::chrono::milliseconds head_timeout{0};
  // A body whose next bytes do not come within `body_timeout` of the last
  // ones (of its head, or of a 100 Continue) is answered 408, its budget
  // share given back and the connection closed.
  std::chrono::milliseconds body_timeout{0};
  // Bytes a second a body must average (zero: no minimum; it applies only
  // with a `body_timeout`). From `body_timeout` after its head (or its
  // 100 Continue) on, a body that has come slower than this since then is
  // answered as one that stopped: 408, its budget share given back and the
  // connection closed. A body that keeps coming a byte at a time, each
  // within `body_timeout` of the last, is so held to `body_timeout`.
  std::uint64_t body_min_rate = 0;
  // A kept-alive connection on which no next request starts within
  // `idle_timeout` of the last answer is closed, without an answer. With a
  // `send_timeout`, an answer the client is still taking when that time
  // has passed gives it `idle_timeout` again once it has taken all.
  std::chrono::milliseconds idle_timeout{0};
  // What the client takes of the answers (and 100 Continues) is what it
  // acknowledged, as the kernel counts it, whether a write waits or the
  // answers sit whole in the kernel's buffer. A client that acknowledges
  // nothing of what the kernel holds for it for `send_timeout` has its
  // connection reset, so that the kernel drops what it still holds to send.
  // A connection ended while the kernel holds bytes for its client is
  // ended behind them: its end sent, the socket stays open under the same
  // limits until the client has taken them all, and is reset if it stops.
  // A client that keeps reading, however slowly, is not cut by this limit.
  std::chrono::milliseconds send_timeout{0};
  // Bytes a second a client must take of what the kernel was handed for it
  // (zero: no minimum; it applies only with a `send_timeout`). Each byte is
  // due at this rate from when it was handed (or from when the bytes before
  // it were due, if later); a client more than half of `send_timeout` worth
  // of the rate behind that has its connection reset. Taking faster earns
  // at most as much ahead, so that a fast start does not pay for a crawl
  // later; a client that keeps up with what it is sent is never behind.
  std::uint64_t send_min_rate = 0;
  // What the kernel acknowledged at once earns the pause of reading it at
  // this rate (net::SendPaceLimits::burst_rate; zero: none): a slow reader
  // with a large receive buffer acknowledges in bursts a minute and more
  // apart.
  std::uint64_t send_burst_rate = 0;

  std::shared_ptr<AnswerTracker> tracker;  // optional
  // Request body bytes that all the connections sharing it may hold at once
  // (optional: no bound across connections). A request holds its body's
  // bytes as they come, whatever length it declared: each read takes what
  // it added to the body. A body whose head finds nothing left is refused
  // (503) before any of it is read (or a 100 Continue invites it), and one
  // whose bytes come when too few are left is refused then, in both cases
  // with its connection closed; its bytes go back once the request has been
  // read (the body then belongs to its call) or its connection ends.
  std::shared_ptr<net::Budget> bodies;
  // Optional: otherwise a process-wide one that writes every line.
  std::shared_ptr<HttpServeWarnings> warnings;
};

// Serves requests on an accepted connection until the peer closes it or a
// request cannot be parsed (answered 400 and closed). A HEAD request is
// answered with the head alone, whatever its status: Content-Length says the
// length of the body left out. The socket's executor
// runs the session and must be a strand when its io_context runs on several
// threads; the handler's answer may arrive from any thread. A client that
// closes its connection while an answer is pending fires the request's
// CancelSignal. The io_context must outlive every pending answer (see
// AnswerTracker).
void ServeHttpConnection(boost::asio::ip::tcp::socket socket,
                         std::shared_ptr<const HttpHandler> handler,
                         HttpServeOptions options);

// A listener that serves one handler on its own threads.
class HttpServer {
 public:
  // Listens on address:port (port 0 picks a free one).
  HttpServer(std::shared_ptr<const HttpHandler> handler, const std::string& address, std::uint16_t port, int threads,
             HttpServeOptions options);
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
