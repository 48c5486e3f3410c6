#pragma once

// One TCP port, two protocols: each accepted connection is classified by its
// first bytes, without consuming them, and handed to the HTTP/2 (gRPC) side
// once it has sent the whole HTTP/2 preface and its SETTINGS frame, or to the
// HTTP/1 side once it has sent a method; anything else is closed. A client
// that sends nothing, or sends slowly, holds only its own socket:
// classification is asynchronous, and an undecided socket costs nothing
// while it waits (it is woken only when more bytes or the peer's hang-up
// arrive). A peer that closes before its protocol is decided has its socket
// closed at once, and one that has not decided it within the opening time
// limit (ConnectionBounds) is closed then.
//
// With a connection budget every accepted connection is counted in the
// process's ConnectionTable until its descriptor is closed. At the bound a
// new connection is still accepted: the oldest undecided connection is
// closed for it, or else the connections silent the longest that hold
// nothing (an HTTP/2 connection without calls, an HTTP/1 connection between
// requests) are shut down, and while they close the new ones are let past
// the bound by as many. When nothing can be shed the new connection is
// closed at once with a reset, so its client learns it was refused instead
// of waiting. Each of these says so in a warning line, at most one of each
// every few seconds. When descriptors run out all the same, accepting backs
// off and resumes by itself once descriptors are free again.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/net/connection_table.h"
#include "platform/net/line_limiter.h"

namespace oskel::net {

enum class Protocol { kHttp2, kHttp1, kOther, kUndecided };

// Classifies the bytes seen so far: kUndecided while they are a proper
// prefix of the HTTP/2 client preface followed by a whole SETTINGS frame, or
// of an HTTP/1 request line's method. A frame other than SETTINGS after the
// preface, or a SETTINGS frame longer than kMaxSettingsPayload, is kHttp2:
// the HTTP/2 side answers that with its own protocol error.
Protocol Classify(std::string_view first_bytes);
inline constexpr std::size_t kMaxSettingsPayload = 16384;

// What the splitter holds connections to, and how it paces itself. The
// defaults bound nothing: the owner sets what it wants.
struct ConnectionBounds {
  // The connections the process may hold (null: not counted); each accepted
  // connection holds one from its accept to the close of its descriptor.
  std::shared_ptr<ConnectionBudget> connections;
  // How long after its accept a connection may take to send a whole HTTP/1
  // method, or the HTTP/2 preface and SETTINGS frame (0: no limit).
  std::chrono::milliseconds opening_limit{0};
  // At the bound: how many connections, at most, are let past it while the
  // idle ones shed for them close (0: idle connections are not shed).
  std::uint64_t past_bound = 0;
  // At the bound: connections shut down together, at most (0: none are).
  std::size_t shed_at_once = 0;
  // How long a connection must have been silent, or held up by its client,
  // to be shed.
  std::chrono::milliseconds min_idle{0};
  // How often each of the splitter's warning lines may come (0: every line).
  std::chrono::milliseconds line_every{0};
  // Shortest and longest pause before accepting again after the process or
  // the system ran out of descriptors (0: accepting is tried again at the
  // loop's next turn).
  std::chrono::milliseconds accept_backoff_min{0};
  std::chrono::milliseconds accept_backoff_max{0};
};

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

  // The HTTP/2 handler runs on one of the splitter's threads, off the one
  // that accepts, and may run for several connections at once.
  void OnHttp2(FdHandler h) { http2_ = std::move(h); }
  void OnHttp1(SocketHandler h) { http1_ = std::move(h); }
  // Before Serve.
  void Bound(ConnectionBounds bounds);

  // Accepts until the listener fails or Stop() is called; returns the
  // reason ("" after Stop). Runs the io_context on the calling thread and
  // `threads - 1` more, which the connections' sessions share.
  std::string Serve(unsigned threads = 1);
  void Stop();

  // What the splitter is doing, as far as it can be seen from outside.
  struct Stats {
    size_t undecided = 0;             // connections waiting for their first bytes
    unsigned long rechecks = 0;       // times a waiting connection was woken and looked at again
    unsigned long acceptFailures = 0;  // failed accepts since the last one that succeeded
    unsigned long expired = 0;        // closed undecided at the opening time limit
    unsigned long shedUndecided = 0;  // undecided ones closed at the bound for a new connection
    unsigned long shedIdle = 0;       // idle ones shut down at the bound
    unsigned long refused = 0;        // new connections closed at the bound, nothing to shed
  };
  // Safe to call from any thread.
  Stats Snapshot() const;

 private:
  using SocketPtr = std::shared_ptr<boost::asio::ip::tcp::socket>;
  using Clock = std::chrono::steady_clock;

  void Accept();
  void AcceptFailed(const boost::system::error_code& ec);
  // Counts a fresh connection against the budget, shedding others at the
  // bound; false when it was closed instead.
  bool Admit(boost::asio::ip::tcp::socket& sock);
  // Waits for the first bytes of a fresh connection.
  void Sniff(SocketPtr sock);
  // The undecided connection that was accepted first, closed; false if none.
  bool CloseOldestWaiting();
  // Closes the undecided connections past the opening time limit.
  void ExpireWaiting();
  void ArmExpiry();
  // Forgets a waiting socket (off the watch list too); null if unknown.
  SocketPtr Unwait(int fd);
  // What the bytes so far say, without consuming them: a side to hand the
  // connection to, kOther to close it (also when the peer has gone), or
  // kUndecided to wait for more.
  static Protocol Examine(int fd);
  void Dispatch(const SocketPtr& sock, Protocol p);
  // Undecided sockets wait on one edge-triggered watch list: new bytes or
  // the peer's hang-up wake them, the bytes already buffered do not.
  void Park(const SocketPtr& sock);
  void WatchParked();
  void CloseParked();

  // Shuts the listener and the watch list; parked sockets are closed.
  void Shutdown();

  boost::asio::io_context& io_;
  // The listener, its retry timer, the undecided sockets and the watch list
  // are used on this strand.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  FdHandler http2_;
  SocketHandler http1_;
  ConnectionBounds bounds_;
  std::string error_;

  boost::asio::steady_timer acceptRetry_;
  std::chrono::milliseconds acceptBackoff_{0};
  std::atomic<unsigned long> acceptFailures_{0};
  std::atomic<unsigned long> rechecks_{0};
  std::atomic<unsigned long> expired_{0}, shedUndecided_{0}, shedIdle_{0}, refused_{0};
  // Each counts the connections its lines tell of, so that a line says how
  // many since the last such line, and a summary tells those held back.
  LineLimiter expiredLines_{Clock::duration::zero(),
                            "connections that sent neither an HTTP/1 method nor the HTTP/2 preface and SETTINGS in time",
                            "closed"};
  LineLimiter shedLines_{Clock::duration::zero(), "connections at the process's bound",
                         std::vector<std::string>{"undecided closed", "held up or idle shut down"}};
  LineLimiter refusedLines_{Clock::duration::zero(), "connections past the process's bound", "refused"};

  // Every undecided connection, from its accept until it is handed over or
  // closed, and the order they were accepted in (the oldest first).
  struct Waiting {
    SocketPtr sock;
    Clock::time_point since;
    std::list<int>::iterator pos;
    bool parked = false;
  };
  int parkedEpoll_ = -1;
  boost::asio::posix::stream_descriptor parkedWatch_;
  boost::asio::steady_timer expiry_;
  bool expiryArmed_ = false;
  mutable std::mutex parkedMu_;
  std::unordered_map<int, Waiting> waiting_;
  std::list<int> order_;
  bool stopped_ = false;  // under parkedMu_
};

}  // namespace oskel::net
