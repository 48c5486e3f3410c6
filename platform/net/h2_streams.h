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
#include <vector>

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

// What one connection's streams may hold, and for how long.
struct StreamLimits {
  // A stream whose request (the client's END_STREAM) has not all come this
  // long after its HEADERS is cut (see OpenStreams::Sweep).
  std::chrono::milliseconds request_within{10000};
  // Streams one connection may have open at once (those it reset not
  // counted), whatever the budget has left.
  std::uint32_t max_per_connection = 1000;
  // At the budget's bound a connection holding fewer streams than this has
  // room made for its new stream by shedding (OpenStreams::Open).
  std::uint32_t few = 64;
  // A stream waiting this long for its request may be shed.
  std::chrono::milliseconds stalled_after{500};
  // A stream reset by the client before the server answered it stays
  // counted (its call is still the server's to end) at most this long.
  std::chrono::milliseconds reset_held_for{1000};
  // A stream the guard cut that gRPC has not been told of this long after
  // (the client sends nothing that the server would read) makes its
  // connection end.
  std::chrono::milliseconds let_go_within{2000};
};

// A stream is taken from `budget` when it opens and given back when it ends
// (END_STREAM both ways, a RST_STREAM from the server, one from the client
// once the server had answered the stream) or this goes (the connection's
// socket closed).
//
// The guard cuts a stream that does not progress: one whose request has not
// all come within `request_within` (Sweep), or, at the budget's bound, one
// waiting for its request past `stalled_after` in the connection holding the
// most such streams, to make room for a connection that holds few (Open).
// A cut stream is owed a RST_STREAM (CANCEL) to the client and one to the
// server, put in the server's reads (TakeCut); it is counted, apart from
// the budget and for all connections on it together, until the server's one
// was given (LetGo) or the connection goes.
class OpenStreams {
 public:
  explicit OpenStreams(Budget& budget, const StreamLimits& limits = {},
                       std::chrono::steady_clock::time_point born = std::chrono::steady_clock::now());
  ~OpenStreams();
  OpenStreams(const OpenStreams&) = delete;
  OpenStreams& operator=(const OpenStreams&) = delete;

  // A client's HEADERS opening `stream`: false when refused (the budget or
  // the connection's share is full, and shedding made no room).
  bool Open(std::uint32_t stream, std::chrono::steady_clock::time_point now);
  // The client's END_STREAM on `stream`.
  void ClientEnded(std::uint32_t stream);
  // The client reset `stream`: whether that was a rapid reset (the stream
  // open, neither its request complete nor answered, and younger than
  // `within`; a stream never opened counts too, unless `opened_before`). A
  // call reset before the server answered it is still the server's to end,
  // so such a stream stays counted until the server answers a later stream
  // of the connection, for `reset_held_for`, or until the connection goes.
  bool ClientReset(std::uint32_t stream, std::chrono::steady_clock::time_point now,
                   std::chrono::steady_clock::duration within, bool opened_before = false);
  // A frame the server sent.
  void ServerFrame(const h2::FrameCursor::Header& h);
  // Whether the server's HEADERS or RST_STREAM `h` may still go out: not
  // once the stream has ended for the server (its END_STREAM, or its own
  // RST_STREAM) or has been reset by the client. A call ended twice, by its
  // deadline and by the server's own answer, has the transport write its
  // trailers twice; a peer may take the second as a fault of the whole
  // connection. Any other frame may go out. `in_write` holds the streams
  // that frames before `h` in the same write end, which have not been seen
  // yet (ServerFrame comes once they went out); `h` is added to it when it
  // ends its stream and may go out.
  struct WriteEnds {
    std::vector<std::pair<std::uint32_t, bool>> ended;  // stream, by a reset
    // A frame that goes out whatever it is (its first bytes went out in an
    // earlier write).
    void Note(const h2::FrameCursor::Header& h) {
      if (h.stream != 0 && (h.type == h2::kRstStream || (h.type == h2::kHeaders && (h.flags & h2::kEndStream) != 0)))
        ended.emplace_back(h.stream, h.type == h2::kRstStream);
    }
  };
  bool ServerMaySend(const h2::FrameCursor::Header& h, WriteEnds& in_write) const;
  bool IsOpen(std::uint32_t stream) const;
  // Streams counted in the budget.
  std::size_t Count() const;
  // Streams open as the client counts them (those it reset not counted).
  std::size_t OpenCount() const;
  // Streams cut and not yet let go by the server.
  std::size_t CutCount() const { return cut_count_.load(std::memory_order_acquire); }
  // DATA frames the server sent.
  std::uint64_t ServerDataFrames() const { return server_data_.load(std::memory_order_relaxed); }

  // What a sweep found: streams newly cut (by it or by shedding since the
  // last sweep), to be reset towards the client, and whether a stream cut
  // earlier is still not let go after `let_go_within`.
  struct Swept {
    std::vector<std::uint32_t> cut;
    bool stuck = false;
  };
  // Cuts the streams whose request has not come within `request_within`,
  // and gives back reset streams held past `reset_held_for`.
  Swept Sweep(std::chrono::steady_clock::time_point now);
  // Up to `most` cut streams the server is still to be told of; each must
  // then be given to the server and LetGo called with them.
  std::vector<std::uint32_t> TakeCut(std::size_t most) const;
  void LetGo(const std::vector<std::uint32_t>& streams);

  // Streams cut and not yet let go, of every connection on `budget`.
  static std::uint64_t CutOf(const Budget& budget);

  // The connections on one budget.
  struct Group;

 private:
  struct State {
    std::chrono::steady_clock::time_point opened;
    bool client_ended = false, server_ended = false, answered = false;
  };
  struct Reset {
    std::uint32_t stream;
    std::chrono::steady_clock::time_point at;
  };
  struct Cut {
    std::uint32_t stream;
    std::chrono::steady_clock::time_point at;
    bool told = false;  // the client's RST_STREAM handed to the guard
  };
  void EndLocked(std::unordered_map<std::uint32_t, State>::iterator it);
  std::size_t CountLocked() const { return streams_.size() + reset_unanswered_.size(); }
  // Streams of this connection that shedding may take back now.
  std::size_t SheddableLocked(std::chrono::steady_clock::time_point now) const;
  // Gives back the reset streams and cuts the stalled ones, at most `most`
  // of the latter: how many it freed of the budget.
  std::size_t ShedLocked(std::chrono::steady_clock::time_point now, std::size_t most);
  void CutLocked(std::unordered_map<std::uint32_t, State>::iterator it, std::chrono::steady_clock::time_point now);
  // Makes room in the budget by shedding other connections' streams.
  bool MakeRoom(std::chrono::steady_clock::time_point now);

  static Group& GroupOf(const Budget& budget);

  Budget& budget_;
  const StreamLimits limits_;
  const std::chrono::steady_clock::time_point born_;
  Group& group_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, State> streams_;
  std::deque<Reset> reset_unanswered_;  // in the order they opened
  std::vector<Cut> cut_;
  std::atomic<std::size_t> cut_count_{0};  // cut_.size(), read without the lock
  std::atomic<std::uint64_t> server_data_{0};
};

}  // namespace oskel::net
