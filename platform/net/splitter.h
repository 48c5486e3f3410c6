#pragma once

// One TCP port, two protocols: each accepted connection is classified by its
// first bytes, without consuming them, and handed to the HTTP/2 (gRPC) side
// or the HTTP/1 side; anything else is closed. A client that sends nothing,
// or sends slowly, holds only its own socket: classification is asynchronous.
// There is no time limit for the first bytes, but an undecided socket costs
// nothing while it waits (it is woken only when more bytes or the peer's
// hang-up arrive), and a peer that closes before its protocol is decided has
// its socket closed at once. When descriptors run out, accepting backs off
// and resumes by itself once descriptors are free again.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace oskel::net {

enum class Protocol { kHttp2, kHttp1, kOther, kUndecided };

// Classifies the bytes seen so far: kUndecided while they are a proper
// prefix of the HTTP/2 client preface or of an HTTP/1 request line's method.
Protocol Classify(std::string_view first_bytes);

class ConnSplitter {
 public:
  // Takes ownership of the connection's descriptor.
  using FdHandler = std::function<void(int fd, const boost::asio::ip::tcp::endpoint& peer)>;
  using SocketHandler = std::function<void(boost::asio::ip::tcp::socket socket)>;

  // Listens on every interface at `port` (0 picks one). Throws
  // boost::system::system_error when the port cannot be opened.
  ConnSplitter(boost::asio::io_context& io, unsigned short port);
  ~ConnSplitter();
  ConnSplitter(const ConnSplitter&) = delete;
  ConnSplitter& operator=(const ConnSplitter&) = delete;

  unsigned short port() const;

  void OnHttp2(FdHandler h) { http2_ = std::move(h); }
  void OnHttp1(SocketHandler h) { http1_ = std::move(h); }

  // Accepts until the listener fails or Stop() is called; returns the
  // reason ("" after Stop). Runs the io_context on the calling thread and
  // `threads - 1` more, which the connections' sessions share.
  std::string Serve(unsigned threads = 1);
  void Stop();

  // Shortest and longest pause before accepting again after the process or
  // the system ran out of descriptors.
  static constexpr std::chrono::milliseconds kAcceptBackoffMin{10};
  static constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

  // What the splitter is doing, as far as it can be seen from outside.
  struct Stats {
    size_t undecided = 0;             // connections waiting for their first bytes
    unsigned long rechecks = 0;       // times a waiting connection was woken and looked at again
    unsigned long acceptFailures = 0;  // failed accepts since the last one that succeeded
  };
  // Safe to call from any thread.
  Stats Snapshot() const;

 private:
  using SocketPtr = std::shared_ptr<boost::asio::ip::tcp::socket>;

  void Accept();
  void AcceptFailed(const boost::system::error_code& ec);
  // Waits for the first bytes of a fresh connection.
  void Sniff(SocketPtr sock);
  // What the bytes so far say, without consuming them: a side to hand the
  // connection to, kOther to close it (also when the peer has gone), or
  // kUndecided to wait for more.
  static Protocol Examine(int fd);
  void Dispatch(const SocketPtr& sock, Protocol p);
  // Undecided sockets wait on one edge-triggered watch list: new bytes or
  // the peer's hang-up wake them, the bytes already buffered do not.
  void Park(SocketPtr sock);
  void WatchParked();
  void CloseParked();

  // Shuts the listener and the watch list; parked sockets are closed.
  void Shutdown();

  boost::asio::io_context& io_;
  // The listener, its retry timer and the watch list are used on this strand.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  FdHandler http2_;
  SocketHandler http1_;
  std::string error_;

  boost::asio::steady_timer acceptRetry_;
  std::chrono::milliseconds acceptBackoff_{0};
  std::atomic<unsigned long> acceptFailures_{0};
  std::atomic<unsigned long> rechecks_{0};

  int parkedEpoll_ = -1;
  boost::asio::posix::stream_descriptor parkedWatch_;
  mutable std::mutex parkedMu_;
  std::unordered_map<int, SocketPtr> parked_;
  bool stopped_ = false;  // under parkedMu_
};

}  // namespace oskel::net
