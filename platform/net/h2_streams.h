#pragma once

// The streams of one HTTP/2 connection that the guard counts as open, from
// both sides' frames, and what they hold of the process's call budget.

#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/net/budget.h"
#include "platform/net/h2_wire.h"

namespace oskel::net {

// Past the budget's bound a connection that has been open for
// kSettledAfter and holds fewer than kLightCalls calls is settled and light:
// it may still open streams from the budget's reserve, a tenth of its bound.
// A long-lived client making a few calls at a time (an honest neighbour) is
// then served while clients that open connection after connection, each with
// streams by the thousand, are refused; the reserve keeps the total bounded
// either way.
inline constexpr std::chrono::seconds kSettledAfter{1};
inline constexpr std::size_t kLightCalls = 4;

// A stream is taken from `budget` when it opens and given back when it ends
// (END_STREAM both ways, a RST_STREAM from the server, one from the client
// once the server had answered the stream) or this goes (the connection's
// socket closed).
class OpenStreams {
 public:
  explicit OpenStreams(Budget& budget,
                       std::chrono::steady_clock::time_point born = std::chrono::steady_clock::now())
      : budget_(budget), born_(born) {}
  ~OpenStreams();
  OpenStreams(const OpenStreams&) = delete;
  OpenStreams& operator=(const OpenStreams&) = delete;

  // A client's HEADERS opening `stream`: false when the budget refuses it.
  bool Open(std::uint32_t stream, std::chrono::steady_clock::time_point now);
  // The client's END_STREAM on `stream`.
  void ClientEnded(std::uint32_t stream);
  // The client reset `stream`: whether that was a rapid reset (the stream
  // not open, or not yet answered and younger than `within`). The call of a
  // stream reset before the server answered it is still the server's to
  // work through, so such a stream stays counted until the server answers a
  // later stream of the connection, or the connection's socket is closed
  // (which the server does only once all its calls are gone).
  bool ClientReset(std::uint32_t stream, std::chrono::steady_clock::time_point now,
                   std::chrono::steady_clock::duration within);
  // A frame the server sent.
  void ServerFrame(const h2::FrameCursor::Header& h);
  // Whether the server's HEADERS or RST_STREAM `h` may still go out: not
  // once the stream has ended for the server (its END_STREAM, or its own
  // RST_STREAM) or has been reset by the client. A call ended twice, by its
  // deadline and by the server's own answer, has the transport write its
  // trailers twice; a peer may take the second as a fault of the whole
  // connection. Any other frame may go out.
  bool ServerMaySend(const h2::FrameCursor::Header& h) const;
  bool IsOpen(std::uint32_t stream) const;
  std::size_t Count() const;
  // DATA frames the server sent.
  std::uint64_t ServerDataFrames() const { return server_data_.load(std::memory_order_relaxed); }

 private:
  struct State {
    std::chrono::steady_clock::time_point opened;
    bool client_ended = false, server_ended = false, answered = false;
  };
  void EndLocked(std::unordered_map<std::uint32_t, State>::iterator it);

  Budget& budget_;
  const std::chrono::steady_clock::time_point born_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, State> streams_;
  std::deque<std::uint32_t> reset_unanswered_;  // in the order they opened
  std::atomic<std::uint64_t> server_data_{0};
};

}  // namespace oskel::net
