#pragma once

// Bounds on what HTTP/2 clients may make the server behind them hold,
// whatever frames they send. The server reads and writes the client's
// socket itself; what it reads of a socket handed over through GuardHttp2 is
// checked on the way in, before the server sees a byte of it. Only the 9-byte
// headers of the client's frames are read. Per connection:
//
// - a header block (HEADERS and the CONTINUATION frames up to END_HEADERS) is
//   at most `max_header_block` bytes, counting each frame's header, so
//   neither endless CONTINUATION frames nor empty ones are buffered for ever;
// - rapid resets (a stream the client resets before the server answered it
//   and within `rapid_reset_within` of opening it) are at most
//   `max_resets_burst` at once and `max_resets_per_second` a second after
//   that (a token bucket); a stream reset later (a call cancelled at its
//   deadline) is not counted;
// - the client opens at most `max_streams_before_ack` streams before it
//   acknowledges the server's SETTINGS (the server's advertised stream limit
//   holds only from that acknowledgement on);
// - at most `max_empty_frames` frames in a row carry nothing (an empty
//   payload, END_STREAM not set);
// - PRIORITY frames: at most `priority_allowance` plus
//   `priority_per_stream` for each stream the client opened;
// - WINDOW_UPDATE frames: at most `window_update_allowance` plus
//   `window_updates_per_data` for each DATA frame the server sent and as
//   many for each stream the client opened (a client may widen a new
//   stream's window at once);
// - frames that ask for an answer (PING, SETTINGS) while the server's writes
//   wait for the client to read: at most `max_unanswered_while_stalled`;
// - frames the server reads and ignores (of an unknown type, and PING
//   acknowledgements): at most `max_ignored_bytes` of them, frame headers
//   counted, so that no stream of frames is read without end unanswered.
//
// Past a bound the client is sent a GOAWAY (ENHANCE_YOUR_CALM) when the
// server's side of the stream stands between two frames, the read fails
// with ECONNRESET so the server drops the connection, and a warning line
// says why (at most one every few seconds, with a count of the others).
//
// For the process as a whole: the streams the guard saw open (a client's
// HEADERS opening a new stream) and not yet end (END_STREAM both ways, a
// RST_STREAM from the server, one from the client once the server had
// answered the stream, or the server closing the connection's socket) are
// counted across all connections; see OpenStreams::ClientReset for a stream
// the client resets before it was answered. Past SetHttp2CallBound's figure a new
// stream is refused at once: the client is sent RST_STREAM
// (REFUSED_STREAM), and the server reads that header block as one for a
// stream that cannot exist (its stream number made even), which it decodes
// for its header table and drops. No call is made of it.
//
// How the reads are seen: the program defines the C library's `recvmsg`,
// `sendmsg` and `close` (socket_calls.cc, a target of its own), which call
// OnRecvmsg, OnSendmsg and OnClose below. For a descriptor no guard was set
// on they are the system calls and nothing more. A descriptor's guard is
// freed only once no read or write of it is being checked. The server's
// frames are only counted, to know where they begin and which streams end.

#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/net/line_limiter.h"

namespace oskel::net {

struct Http2Limits {
  std::uint32_t max_header_block = 64 * 1024;
  std::uint32_t max_resets_burst = 2000;
  std::uint32_t max_resets_per_second = 1000;
  std::chrono::milliseconds rapid_reset_within{50};
  std::uint32_t max_streams_before_ack = 2000;
  std::uint32_t max_empty_frames = 100;
  std::uint32_t priority_allowance = 100;
  std::uint32_t priority_per_stream = 10;
  std::uint32_t window_update_allowance = 1000;
  std::uint32_t window_updates_per_data = 4;
  std::uint32_t max_unanswered_while_stalled = 1000;
  std::uint64_t max_ignored_bytes = 1 << 20;
};

// Where a byte stream of HTTP/2 frames stands: it reports each frame header
// once all nine of its bytes have been seen, and skips the payloads.
class FrameCursor {
 public:
  struct Header {
    std::uint32_t length;
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
  };

  // Calls `on_header(const Header&, Byte* last)` for every header completed
  // in [data, data + n), `last` pointing at the header's last byte (the low
  // byte of its stream number); stops early, returning false, when it
  // returns false.
  template <class Byte, class OnHeader>
  bool Feed(Byte* data, std::size_t n, OnHeader&& on_header);

  // The bytes seen so far end a frame (or are none).
  bool BetweenFrames() const { return got_ == 0 && left_ == 0; }

 private:
  unsigned char head_[9] = {};
  std::size_t got_ = 0;    // bytes of the current header seen
  std::uint32_t left_ = 0; // payload bytes still to skip
};

// The calls the guard counts as held in the whole process. One budget
// serves all connections; a stream is taken from it when it opens and given
// back when it ends.
class CallBudget {
 public:
  explicit CallBudget(std::uint64_t bound = 0) : bound_(bound) {}
  void SetBound(std::uint64_t bound) { bound_.store(bound, std::memory_order_relaxed); }
  std::uint64_t Bound() const { return bound_.load(std::memory_order_relaxed); }
  // Takes one, unless the bound (0: none) is reached. A `settled_light`
  // connection (see OpenStreams) may go past the bound by a reserve of a
  // tenth of it.
  bool TryTake(bool settled_light = false);
  void Give(std::uint64_t n) { held_.fetch_sub(n, std::memory_order_acq_rel); }
  std::uint64_t Held() const { return held_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> bound_;
  std::atomic<std::uint64_t> held_{0};
};

// The streams of one connection the guard counts as open, both sides'
// frames seen; what they hold is in `budget` until they end or this goes.
//
// Past the budget's bound a connection that has been open for
// kSettledAfter and holds fewer than kLightCalls calls is settled and light:
// it may still open streams from the budget's reserve. A long-lived client
// making a few calls at a time (an honest neighbour) is then served while
// clients that open connection after connection, each with streams by the
// thousand, are refused; the reserve keeps the total bounded either way.
inline constexpr std::chrono::seconds kSettledAfter{1};
inline constexpr std::size_t kLightCalls = 4;

class OpenStreams {
 public:
  explicit OpenStreams(CallBudget& budget,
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
  void ServerFrame(const FrameCursor::Header& h);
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

  CallBudget& budget_;
  const std::chrono::steady_clock::time_point born_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, State> streams_;
  std::deque<std::uint32_t> reset_unanswered_;  // in the order they opened
  std::atomic<std::uint64_t> server_data_{0};
};

// The client's side of one connection, checked against the limits: the
// connection preface, then frames.
class ClientFrames {
 public:
  ClientFrames(const Http2Limits& limits, CallBudget& budget);

  // Takes the next bytes the client sent, read at `now`. Returns "" while the
  // connection keeps within the limits, else why it must end. The header
  // block of a stream the budget refuses is rewritten in place (see above)
  // and its stream noted for TakeRefused.
  std::string Feed(unsigned char* data, std::size_t n, std::chrono::steady_clock::time_point now);

  // Streams refused since the last call, to be answered with RST_STREAM.
  std::vector<std::uint32_t> TakeRefused() { return std::exchange(refused_, {}); }

  // Whether the server's writes wait for the client to read (set by the
  // writing side).
  void SetServerStalled(bool stalled) { server_stalled_.store(stalled, std::memory_order_relaxed); }

  // The highest stream the client opened (for a GOAWAY).
  std::uint32_t LastStream() const { return last_stream_; }

  OpenStreams& Streams() { return streams_; }

 private:
  enum class Act { kPass, kHide, kEnd };
  Act Check(const FrameCursor::Header& h, std::chrono::steady_clock::time_point now, std::string& why);
  bool Ignored(const FrameCursor::Header& h, std::string& why);

  const Http2Limits limits_;
  OpenStreams streams_;
  std::size_t preface_left_;
  FrameCursor cursor_;
  bool in_block_ = false;
  bool hiding_block_ = false;
  std::uint64_t block_bytes_ = 0;
  std::uint32_t last_stream_ = 0;
  std::uint64_t opened_ = 0;
  bool acked_ = false;
  double reset_tokens_;
  std::chrono::steady_clock::time_point refilled_{};
  std::uint32_t empty_run_ = 0;
  std::uint64_t priorities_ = 0;
  std::uint64_t window_updates_ = 0;
  std::uint64_t unanswered_while_stalled_ = 0;
  std::uint64_t ignored_bytes_ = 0;
  std::atomic<bool> server_stalled_{false};
  std::vector<std::uint32_t> refused_;
};

// How often the guard's warning lines may come, of each kind.
inline constexpr std::chrono::seconds kGuardLineEvery{5};

// Sets a guard on the HTTP/2 connection `client` (a connected socket whose
// preface is still unread) and returns it, to be handed to the HTTP/2 server,
// which then owns it. Returns -1, with `client` closed, when it cannot be
// guarded: the descriptor is past what the guard's table holds, or the
// process does not use the guard's socket calls.
int GuardHttp2(int client, const boost::asio::ip::tcp::endpoint& peer, const Http2Limits& limits);

// Whether the process's recvmsg, sendmsg and close are the guard's (those
// of socket_calls.cc, exported by the program), so that guards take effect.
bool Http2GuardActive();

// The process's bound on the calls held by all guarded connections together
// (0, the default: none), and how many are held now.
void SetHttp2CallBound(std::uint64_t calls);
std::uint64_t Http2CallsHeld();

// The GOAWAY frame the guard sends: no debug data, `last_stream` and
// ENHANCE_YOUR_CALM.
std::string GoAwayFrame(std::uint32_t last_stream);
// RST_STREAM with REFUSED_STREAM.
std::string RefusedStreamFrame(std::uint32_t stream);

// What the program's socket calls do beside the system call. OnRecvmsg gets
// the result `n` of the system call; each returns what the call returns.
ssize_t OnRecvmsg(int fd, msghdr* msg, int flags, ssize_t n);
ssize_t OnSendmsg(int fd, const msghdr* msg, int flags);
void OnClose(int fd);

// A table of objects by descriptor from which an object is freed only once
// no thread still uses it. Made at the first Set and kept for the process's
// life; untouched pages of it cost no memory.
template <class T>
class DescriptorTable {
 public:
  static constexpr int kSize = 1 << 20;

  // What a thread holds of one descriptor's object while it uses it.
  class Ref {
   public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
      if (users_ != nullptr) users_->fetch_sub(1, std::memory_order_release);
    }
    T* get() const { return obj_; }
    T* operator->() const { return obj_; }
    T& operator*() const { return *obj_; }
    explicit operator bool() const { return obj_ != nullptr; }

   private:
    friend class DescriptorTable;
    std::atomic<std::uint32_t>* users_ = nullptr;
    T* obj_ = nullptr;
  };

  // Whether `fd` is a descriptor the table can hold.
  static bool Fits(int fd) { return fd >= 0 && fd < kSize; }

  // The object of `fd`, held until the Ref goes.
  void Get(int fd, Ref& ref) {
    Slot* t = table_.load(std::memory_order_acquire);
    if (t == nullptr || !Fits(fd)) return;
    Slot& s = t[fd];
    if (s.obj.load(std::memory_order_acquire) == nullptr) return;  // the common case, unguarded
    s.users.fetch_add(1, std::memory_order_acq_rel);
    T* obj = s.obj.load(std::memory_order_acquire);
    if (obj == nullptr) {
      s.users.fetch_sub(1, std::memory_order_release);
      return;
    }
    ref.users_ = &s.users;
    ref.obj_ = obj;
  }

  // Puts `obj` (owned from here on) as `fd`'s object; what was there is
  // dropped. False when the table cannot be made.
  bool Set(int fd, T* obj) {
    Slot* t = Table();
    if (t == nullptr || !Fits(fd)) return false;
    Retire(t[fd], t[fd].obj.exchange(obj, std::memory_order_acq_rel));
    return true;
  }

  // Drops `fd`'s object: it is freed once no thread uses it.
  void Drop(int fd) {
    Slot* t = table_.load(std::memory_order_acquire);
    if (t == nullptr || !Fits(fd) || t[fd].obj.load(std::memory_order_acquire) == nullptr) return;
    Retire(t[fd], t[fd].obj.exchange(nullptr, std::memory_order_acq_rel));
  }

 private:
  struct Slot {
    std::atomic<T*> obj;
    std::atomic<std::uint32_t> users;
  };

  // A thread that took the slot before the exchange may still use `old`;
  // one that takes it after sees the new object. Their uses are short (the
  // check of what one socket call moved), so waiting for them is brief.
  static void Retire(Slot& s, T* old) {
    if (old == nullptr) return;
    while (s.users.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    delete old;
  }

  Slot* Table() {
    if (Slot* t = table_.load(std::memory_order_acquire)) return t;
    std::lock_guard<std::mutex> lock(making_);
    Slot* t = table_.load(std::memory_order_acquire);
    if (t == nullptr) {
      t = static_cast<Slot*>(std::calloc(kSize, sizeof(Slot)));
      if (t != nullptr) table_.store(t, std::memory_order_release);
    }
    return t;
  }

  std::atomic<Slot*> table_{nullptr};
  std::mutex making_;
};

template <class Byte, class OnHeader>
bool FrameCursor::Feed(Byte* data, std::size_t n, OnHeader&& on_header) {
  std::size_t i = 0;
  while (i < n) {
    if (left_ > 0) {
      const std::size_t skip = std::min<std::size_t>(left_, n - i);
      left_ -= static_cast<std::uint32_t>(skip);
      i += skip;
      continue;
    }
    head_[got_++] = data[i++];
    if (got_ < sizeof head_) continue;
    got_ = 0;
    Header h{(std::uint32_t{head_[0]} << 16) | (std::uint32_t{head_[1]} << 8) | head_[2], head_[3], head_[4],
             ((std::uint32_t{head_[5]} << 24) | (std::uint32_t{head_[6]} << 16) | (std::uint32_t{head_[7]} << 8) |
              head_[8]) & 0x7fffffffu};
    left_ = h.length;
    if (!on_header(h, &data[i - 1])) return false;
  }
  return true;
}

}  // namespace oskel::net
