#pragma once

// The streams of one HTTP/2 connection that the guard counts as open, from
// both sides' frames, and what they hold of the process's call budget.

#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/net/call_budget.h"
#include "platform/net/h2_limits.h"
#include "platform/net/h2_wire.h"

namespace oskel::net {

// A stream is taken from `budget` when it opens and given back when it ends
// (END_STREAM both ways, a RST_STREAM from the server, one from the client
// once the server had answered the stream) or this goes (the connection's
// socket closed).
//
// The guard cuts a stream that does not progress: one whose request has not
// all come within `request_within`, or whose answer has waited on the client
// for `send_within` or was taken slower than the floor (Sweep); or, at the
// budget's bound, one waiting on its client past `stalled_after` in the
// connection holding the most such streams, to make room for a connection
// that holds few (Open). A stream's answer waits on the client
// - while the flow-control window it may be sent in (the stream's or the
//   connection's, as the client's SETTINGS, WINDOW_UPDATE frames and the
//   server's DATA frames leave them) is shut: judged by the stream's pace,
//   the time it has waited so in all less `send_min_rate`'s worth of time
//   for each byte it was sent (WindowDebtLocked). A client that opens the
//   window a byte at a time keeps that time growing; one that reads many
//   streams slowly earns time with each window it opens;
// - or while the server's writes find the socket full and the client is
//   behind in taking what the kernel holds for it, as the connection's
//   SendPace finds from the kernel's send queue (SocketBehindSince): a
//   write's return says nothing of that.
// A cut stream is owed a RST_STREAM to the client (ENHANCE_YOUR_CALM, which
// gRPC clients report as the server's doing, not as their own
// cancellation) and one (CANCEL) to the server, put in the server's reads
// (TakeCut); it is counted, apart from the budget and for all connections on
// it together, until the server's one was given (LetGo) or the connection
// goes. Shedding is the budget's (CallBudget::TakeForStream): these streams
// are one of its members.
class OpenStreams final : public CallBudget::Member {
 public:
  using Clock = std::chrono::steady_clock;

  OpenStreams(CallBudget& budget, const StreamLimits& limits);
  ~OpenStreams();
  OpenStreams(const OpenStreams&) = delete;
  OpenStreams& operator=(const OpenStreams&) = delete;

  // A client's HEADERS opening `stream`: false when refused (the budget or
  // the connection's share is full, and shedding made no room).
  bool Open(std::uint32_t stream, Clock::time_point now);
  // The client's END_STREAM on `stream`.
  void ClientEnded(std::uint32_t stream);
  // The client reset `stream`: whether that was a rapid reset (the stream
  // open, neither its request complete nor answered, and younger than
  // `within`). A stream the client never opened, or reset again, is not
  // one: the server ignores such a reset. A call reset before the server
  // answered it is still the server's to end, so such a stream stays
  // counted until the server answers a later stream of the connection (it
  // has worked through the reset one then), until shedding takes it back,
  // or until the connection goes: never for a time alone, which a server
  // that falls behind would outlast. Shedding takes back only streams whose
  // calls the server can no longer begin: a server behind a flood begins
  // the calls of streams reset long before, and room made of those would
  // have it hold more calls than the bound.
  // A reset while the client could not send its request is none either: a
  // stream whose request waited on the connection window the server grants
  // (nearly spent, now or at some time since the stream opened) was given
  // up by an honest client whose deadline came first, such as one with
  // thousands of calls in flight behind a server that has fallen behind.
  bool ClientReset(std::uint32_t stream, Clock::time_point now, Clock::duration within);
  // The server's calls of the connection, from its handler's start (+1) to
  // its end (-1). A call's stream can end for the guard while the server
  // still holds the call: its client reset it and the server got to a later
  // stream, or reset it after the answer began, and the call is finished
  // only once the server has worked through it. So many calls as the server
  // holds beyond the streams counted (open, reset and unanswered, or cut)
  // count in the budget too, until the server has finished them, and with
  // them in the connection's own count: a server that falls behind a flood
  // of such calls refuses new streams instead of piling up calls.
  void ServerCalls(int delta);
  // The connection was ended: the server tears down every call of it at
  // once, and those it has finished are still freed only some time after,
  // while the calls of other connections go on. What the connection holds
  // of the budget now, its streams and the server's calls beyond them, it
  // holds until it goes (its socket is closed only once all of its calls
  // are gone).
  void HoldUntilClosed();
  // What the client may send on the connection: its DATA frames spend it,
  // the server's WINDOW_UPDATE frames on the connection grant more. It is
  // nearly spent when a frame of the default largest size no longer fits.
  void ClientData(std::uint32_t length, Clock::time_point now);
  void ServerConnectionWindowUpdate(std::uint32_t increment, Clock::time_point now);
  // The client's flow control: a WINDOW_UPDATE of `increment` on `stream`
  // (0: the connection), and a SETTINGS_INITIAL_WINDOW_SIZE.
  void ClientWindowUpdate(std::uint32_t stream, std::uint32_t increment, Clock::time_point now);
  void ClientInitialWindow(std::uint32_t size, Clock::time_point now);
  // Whether the server's writes find the socket full, as the writing side
  // sees it.
  void ServerBlocked(bool blocked, Clock::time_point now);
  bool SocketFull() const { return socket_full_.load(std::memory_order_relaxed); }
  // Since when the client is behind in taking what the kernel holds for it
  // (SendPace::BehindSince), as the connection's last look found:
  // Clock::time_point::max() when it keeps up. While the socket is full, the
  // answers wait on the client from the later of this and the write that
  // found it full.
  void SocketBehindSince(Clock::time_point since);
  // A frame the server hands to the kernel.
  void ServerFrame(const h2::FrameCursor::Header& h, Clock::time_point now = Clock::now());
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
  // The server's frames of a write about to be handed to the kernel end the
  // streams in `ends`: a client may read those ends before the write has
  // returned and open other streams in their place, so they no longer count
  // against the connection's share (OpenCount) from here on.
  void ServerEnding(const WriteEnds& ends);
  bool IsOpen(std::uint32_t stream) const;
  // Streams counted in the budget.
  std::size_t Count() const;
  // The server's calls beyond them (ServerCalls), counted in the budget's
  // Beyond().
  std::size_t ServerCallsBeyond() const;
  // Streams open as the client counts them (those it reset not counted).
  std::size_t OpenCount() const;
  // Streams cut and not yet let go by the server.
  std::size_t CutCount() const override { return cut_count_.load(std::memory_order_acquire); }
  // DATA frames the server sent.
  std::uint64_t ServerDataFrames() const { return server_data_.load(std::memory_order_relaxed); }
  // Streams the server answered (sent their first frame of an answer on).
  std::uint64_t Answered() const { return answered_.load(std::memory_order_relaxed); }
  // Since when every stream of the connection waits on its client (for its
  // request, or for the client to take its answer), if it holds any and
  // none waits on the server; Clock::time_point::max() otherwise.
  Clock::time_point HeldUpByClientSince(Clock::time_point now = Clock::now()) const;

  // What a sweep found: streams newly cut (by it or by shedding since the
  // last sweep), to be reset towards the client; and why the connection is
  // to end, if it is: a stream cut earlier is still not let go after
  // `let_go_within`, no answer of the connection could move for
  // `send_within`, or shedding chose it to end.
  // Why a stream was cut, for the log.
  enum class CutFor { kRequest, kAnswer, kShed };
  struct Swept {
    std::vector<std::uint32_t> cut;
    std::size_t for_request = 0, for_answer = 0, shed = 0;  // of `cut`
    std::string end;
    bool not_taken = false;  // the end is for a client that does not take what the kernel holds
  };
  // Cuts the streams whose request has not come within `request_within` or
  // whose answer waited on the client for `send_within`.
  Swept Sweep(Clock::time_point now);
  // Up to `most` cut streams the server is still to be told of; each must
  // then be given to the server and LetGo called with them.
  std::vector<std::uint32_t> TakeCut(std::size_t most) const;
  // Returns those of `streams` whose reset the client has not been given
  // yet (Sweep's), which it is owed as well.
  std::vector<std::uint32_t> LetGo(const std::vector<std::uint32_t>& streams);
  // Whether shedding chose this connection to end (see Swept).
  bool ToEnd() const override { return to_end_.load(std::memory_order_acquire); }
  void ChooseToEnd() override { to_end_.store(true, std::memory_order_release); }
  // Streams that shedding may take back now: the reset ones still counted,
  // but for as many as the server may still begin calls for, and those
  // stalled (waiting on the client past `stalled_after`).
  std::size_t Sheddable(Clock::time_point now) const override;
  // Gives back the reset streams and cuts the stalled ones, at most `most`
  // of the latter: how many it freed of the budget.
  std::size_t Shed(Clock::time_point now, std::size_t most) override;

 private:
  struct State {
    Clock::time_point opened;
    bool client_ended = false, server_ended = false, answered = false;
    bool ending = false;  // its end is being handed to the kernel (ServerEnding)
    std::int64_t window = h2::kDefaultWindow;  // what the server may still send on it
    Clock::time_point shut_since{};             // when `window` last fell to 0 or below
    // Its answer's pace, from its first frame: the DATA bytes sent on it,
    // and the time it waited on a shut window before `shut_since` (its own
    // window shut) or before the connection's shut time reached `conn_mark`
    // (its own window open).
    std::uint64_t sent = 0;
    Clock::duration waited{};
    Clock::duration conn_mark{};
  };
  struct Reset {
    std::uint32_t stream;
    Clock::time_point at;
  };
  struct Cut {
    std::uint32_t stream;
    Clock::time_point at;
    CutFor why;
    bool told = false;  // the client's RST_STREAM handed to the guard
  };
  using Streams = std::unordered_map<std::uint32_t, State>;
  void EndLocked(Streams::iterator it);
  // Every stream leaves `streams_` here.
  void EraseLocked(Streams::iterator it);
  std::size_t CountLocked() const { return streams_.size() + reset_unanswered_.size(); }
  // Of the server's calls for whole requests, how many it may still begin:
  // none once it holds none of the connection's calls and has begun none
  // for `stalled_after` (what it has not begun by then it dropped).
  std::uint64_t MayBeginLocked(Clock::time_point now) const;
  // The reset streams still counted past `may_begin` of them.
  std::size_t ResetSheddableLocked(std::uint64_t may_begin) const;
  // Counts in the budget's Beyond() the server's calls beyond the streams
  // counted, or the cut ones.
  void HoldServerCallsLocked();
  // Since when `s` waits on its client, or max() when it does not.
  Clock::time_point WaitsOnClientSinceLocked(const State& s, Clock::time_point now) const;
  bool StalledLocked(const State& s, Clock::time_point now) const;
  // Whether `s`'s answer waits on a shut flow-control window.
  bool WindowShutLocked(const State& s) const {
    return s.answered && !s.server_ended && (s.window <= 0 || conn_window_ <= 0);
  }
  // The time the connection's window has been shut in all, up to `now`.
  Clock::duration ConnShutTotalLocked(Clock::time_point now) const;
  // The time `s`'s answer has waited on a shut window in all, less what the
  // bytes it was sent earn at `send_min_rate` (without a floor: the time it
  // has waited since its last byte). Positive: it is behind the floor by
  // that much.
  Clock::duration WindowDebtLocked(const State& s, Clock::time_point now) const;
  // The stream's own window shut or opened again at `now`.
  void StreamShutLocked(State& s, Clock::time_point now);
  void StreamOpenedLocked(State& s, Clock::time_point now);
  // Whether the client's connection window is nearly spent, or was at some
  // time from `since` on.
  bool ClientWindowWasLow(Clock::time_point since) const;
  void CutLocked(Streams::iterator it, Clock::time_point now, CutFor why);

  CallBudget& budget_;
  const StreamLimits limits_;
  mutable std::mutex mu_;
  Streams streams_;
  std::deque<Reset> reset_unanswered_;  // in the order they opened
  std::vector<Cut> cut_;
  std::atomic<std::size_t> cut_count_{0};  // cut_.size(), read without the lock
  std::atomic<std::uint64_t> server_data_{0};
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<bool> to_end_{false};
  std::size_t ending_ = 0;  // streams of `streams_` marked `ending`
  std::size_t server_calls_ = 0;    // the server's calls begun and not finished
  std::size_t beyond_streams_ = 0;  // of them, held in the budget beyond the streams
  std::size_t held_at_end_ = 0;     // what it held when it was ended (HoldUntilClosed)
  // Streams whose request came whole, and the server's calls begun, since
  // the connection opened (or since shedding last found the server done
  // with it): the server begins a call for each such stream, or drops it
  // unbegun when its client reset it while it queued, so the difference
  // bounds the calls the server may still begin.
  std::uint64_t whole_requests_ = 0;
  std::uint64_t calls_begun_ = 0;
  Clock::time_point last_begun_ = Clock::now();
  // Flow control, as the client set it and the server used it.
  std::int64_t initial_window_ = h2::kDefaultWindow;
  std::int64_t conn_window_ = h2::kDefaultWindow;
  Clock::time_point conn_shut_since_{};
  Clock::duration conn_shut_total_{};  // before conn_shut_since_
  Clock::time_point last_data_at_{};   // the server's last DATA on any stream
  // The connection window the server granted the client, less what the
  // client sent, and when it was last seen nearly spent (steady clock ticks;
  // the reading side spends it, the writing side grants it).
  std::atomic<std::int64_t> client_window_{h2::kDefaultWindow};
  std::atomic<Clock::rep> client_window_low_at_{Clock::time_point::min().time_since_epoch().count()};
  Clock::time_point socket_full_since_{};  // while the server's writes find the socket full
  Clock::time_point socket_behind_since_ = Clock::time_point::max();
  // Whether socket_full_since_ is set: a write that finds room (nearly every
  // one) need not take the lock to say so.
  std::atomic<bool> socket_full_{false};
};

}  // namespace oskel::net
