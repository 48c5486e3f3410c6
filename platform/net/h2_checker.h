#pragma once

// The pure check of one HTTP/2 connection's client side: it reads the frame
// headers of what the client sent (never the payloads, never a socket),
// counts what the limits below are about, and decides from those counts
// alone whether the connection keeps within them. Counting and deciding are
// apart: ClientFrames keeps FrameCounts up to date, Admit() says from them
// what becomes of a new stream and Exceeded() whether the connection ends.
//
// Per connection:
// - a header block (HEADERS and the CONTINUATION frames up to END_HEADERS) is
//   at most `max_header_block` bytes, counting each frame's header, so
//   neither endless CONTINUATION frames nor empty ones are buffered for ever;
// - rapid resets (a stream the client resets before its request was
//   complete, before the server answered it and within `rapid_reset_within`
//   of opening it, or one it never opened) are judged by the work they cost,
//   not by the clock (the server reads a connection as fast as it can, and
//   one that falls behind reads fewer resets a second): once the client has
//   opened `rapid_resets_judged_after` calls, more than
//   `max_rapid_reset_percent` of them reset so end the connection; and at
//   most `max_resets_burst` rapid resets are allowed beyond
//   `resets_per_answered` for each stream the server answered (a token
//   bucket refilled by answers). A stream reset later (a call cancelled at
//   its deadline), or once the client had sent all of its request (the
//   server was working on it: a unary call given up at its deadline, however
//   short), is not counted, nor is the reset of a stream the client never
//   opened (the server ignores it). Past the bucket the connection's new
//   streams are refused (REFUSED_STREAM, as past the call budget) while its
//   calls in flight go on; only as many rapid resets again end the
//   connection;
// - the client has at most `streams.max_per_connection` streams open (the
//   limit the server advertises): a stream past it is refused, and once the
//   client acknowledged the server's SETTINGS, as many refused in a row past
//   it end the connection (a client that keeps to the limit as it has seen
//   it may open a stream as soon as it read another's end, before the
//   server's write of that end has returned);
// - a connection more than `max_refused_percent` of whose last
//   `refused_judged_over` new streams (and up to twice as many) were
//   refused at the call budget's bound is ended, whatever opens succeed
//   between, rather than have the server read the rest of what the client
//   queued (a burst whose client has gone: its FIN waits behind its data);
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
// - frames that ask for an answer (PING, SETTINGS), whether the client reads
//   the answers or not: at most `pings_burst` at once, refilled by
//   `pings_per_second` a second and `pings_per_data` for each DATA frame the
//   server sent (a token bucket; the latter for clients that measure the
//   bandwidth with a PING as data arrives);
// - the same frames while the server's writes wait for the client to read:
//   at most `max_unanswered_while_stalled`;
// - frames the server reads and ignores (of an unknown type, and PING
//   acknowledgements): at most `max_ignored_bytes` of them, frame headers
//   counted, so that no stream of frames is read without end unanswered.
//
// And per connection whatever the frames: at most `max_read_without_pause`
// bytes read without the socket once running dry (QueueRanDry, told by the
// socket side), and at most `max_read_without_progress` bytes read while the
// server sends no DATA frame. The first keeps the HTTP/2 server's own count
// of what one connection has it read in a row far from where it fails (see
// h2_guard.cc); the second ends endless reads that pause now and then.
//
// A stream refused (the call budget, the connection's share, its rapid
// resets, the advertised limit) is not a fault of the connection: its header
// block, CONTINUATION frames included, is rewritten in place so that the
// server reads it as one for a stream that cannot exist (its stream number
// made even), which it decodes for its header table and drops, and the
// stream is noted for the socket side to answer with RST_STREAM
// (REFUSED_STREAM). A call's metadata is the server's to bound: the check
// reads no header block.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/net/budget.h"
#include "platform/net/h2_limits.h"
#include "platform/net/h2_streams.h"
#include "platform/net/h2_wire.h"

namespace oskel::net {

// A token bucket: at most `burst` tokens, refilled by `per_second` and, for
// each unit of something counted (the server's DATA frames), `per_unit`.
// Taking may leave it below zero; what that means is the user's.
class TokenBucket {
 public:
  TokenBucket() = default;
  TokenBucket(double burst, double per_second, double per_unit = 0)
      : burst_(burst), per_second_(per_second), per_unit_(per_unit), tokens_(burst) {}
  // Refills for the time since the last refill and the units counted by then.
  void Refill(std::chrono::steady_clock::time_point now, std::uint64_t units = 0);
  void Take(double n = 1) { tokens_ -= n; }
  double Tokens() const { return tokens_; }

 private:
  double burst_ = 0, per_second_ = 0, per_unit_ = 0;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point refilled_{};
  std::uint64_t units_ = 0;
};

// What the check counts of one connection.
struct FrameCounts {
  std::uint64_t block_bytes = 0;  // of the latest header block
  std::uint64_t opened = 0;       // streams the client opened
  bool acked = false;             // the client acknowledged the server's SETTINGS
  TokenBucket resets;             // rapid resets still allowed
  std::uint32_t empty_run = 0;
  std::uint64_t priorities = 0;
  std::uint64_t window_updates = 0;
  std::uint64_t server_data = 0;  // DATA frames the server sent
  std::uint64_t unanswered_while_stalled = 0;
  std::uint64_t ignored_bytes = 0;
  TokenBucket pings;                       // PING and SETTINGS frames still allowed
  std::uint64_t read_since_pause = 0;     // bytes read since the socket last ran dry
  std::uint64_t read_since_progress = 0;  // bytes read since the server last sent DATA
  // Streams refused in a row past the limit the server advertises, after the
  // client acknowledged it.
  std::uint32_t past_stream_limit_in_a_row = 0;
  // Calls opened (not refused), and the rapid resets of them.
  std::uint64_t calls_opened = 0;
  std::uint64_t rapid_resets = 0;
  // The latest new streams (between `refused_judged_over` and twice as
  // many: the counts are halved at twice), and of them those refused at the
  // call budget's bound.
  std::uint32_t recent_streams = 0;
  std::uint32_t recent_refused_at_bound = 0;
};

// Which of the limits above a connection went past.
enum class Http2Limit {
  kNone,
  kHeaderBlock,             // max_header_block
  kStreamsBeforeAck,        // max_streams_before_ack
  kPastStreamLimit,         // streams.max_per_connection, in a row past it
  kRefusedAtBound,          // refused_judged_over, max_refused_percent
  kRapidResets,             // max_resets_burst, resets_per_answered
  kRapidResetShare,         // rapid_resets_judged_after, max_rapid_reset_percent
  kEmptyFrames,             // max_empty_frames
  kReadWithoutPause,        // max_read_without_pause
  kReadWithoutProgress,     // max_read_without_progress
  kPings,                   // pings_burst, pings_per_second, pings_per_data
  kUnansweredWhileStalled,  // max_unanswered_while_stalled
  kPriorities,              // priority_allowance, priority_per_stream
  kWindowUpdates,           // window_update_allowance, window_updates_per_data
  kIgnoredBytes,            // max_ignored_bytes
};

// An error: true when the connection is past one of its limits, naming
// which; the connection ends on it.
struct Http2LimitError {
  Http2Limit limit = Http2Limit::kNone;
  explicit operator bool() const { return limit != Http2Limit::kNone; }
  // Why the connection ends, with the numbers of `limits` ("" for none).
  std::string Text(const Http2Limits& limits) const;
};

// The limit `c` is past, if any: every end of a connection is decided here.
Http2LimitError Exceeded(const FrameCounts& c, const Http2Limits& limits);

// What becomes of a stream the client opens, decided from the counts (the
// reset bucket refilled to the stream's time) and the streams open on the
// connection, none of them changed. Whether the connection then ends is
// Exceeded's to say.
enum class Admission {
  kOpen,               // opened if the call budget and the connection's share have room, else refused
  kRefusedForResets,   // refused: the connection's rapid resets are past their bucket
  kRefusedPastLimit,   // refused: past the streams the server advertises
};
Admission Admit(const FrameCounts& c, const Http2Limits& limits, std::size_t open_streams);

// The client's side of one connection, checked against the limits: the
// connection preface, then frames.
class ClientFrames {
 public:
  ClientFrames(const Http2Limits& limits, CallBudget& calls);

  // Takes the next bytes the client sent, read at `now`. Returns no error
  // while the connection keeps within the limits, else the limit it went
  // past (the read ends there: the bytes after that frame are not counted).
  // The header block of a stream refused is rewritten in place (see above)
  // and its stream noted for TakeRefused.
  Http2LimitError Feed(unsigned char* data, std::size_t n, std::chrono::steady_clock::time_point now);

  // The socket ran dry: a read found nothing more to read.
  void QueueRanDry() { counts_.read_since_pause = 0; }

  // Streams refused since the last call, to be answered with RST_STREAM.
  std::vector<std::uint32_t> TakeRefused() { return std::exchange(refused_, {}); }
  // How many of those were refused for the connection's rapid resets, and
  // past the limit the server advertises (the others for the call budget or
  // the connection's share of it).
  std::size_t TakeRefusedForResets() { return std::exchange(refused_for_resets_, 0); }
  std::size_t TakeRefusedPastLimit() { return std::exchange(refused_past_limit_, 0); }

  // Whether the bytes read so far end a frame outside a header block: the
  // place where frames of the guard's own may be put in the server's reads.
  bool AtFrameBoundary() const { return preface_left_ == 0 && cursor_.BetweenFrames() && !in_block_; }

  // Whether the server's writes wait for the client to read (set by the
  // writing side).
  void SetServerStalled(bool stalled) { server_stalled_.store(stalled, std::memory_order_relaxed); }

  // The highest stream the client opened (for a GOAWAY).
  std::uint32_t LastStream() const { return last_stream_; }

  OpenStreams& Streams() { return streams_; }
  const FrameCounts& Counts() const { return counts_; }
  const Http2Limits& Limits() const { return limits_; }

 private:
  enum class Act { kPass, kHide };
  // Counts `h` and says what becomes of its bytes.
  Act Count(const h2::FrameCursor::Header& h, std::chrono::steady_clock::time_point now);
  // The cases of Count with more to them.
  Act Headers(const h2::FrameCursor::Header& h, std::chrono::steady_clock::time_point now);
  // A new stream, counted and opened or refused; true when refused.
  bool NewStreamRefused(const h2::FrameCursor::Header& h, std::chrono::steady_clock::time_point now);
  void Reset(const h2::FrameCursor::Header& h, std::chrono::steady_clock::time_point now);
  void Ping(const h2::FrameCursor::Header& h, std::chrono::steady_clock::time_point now);
  // A frame's payload the check asked for (SETTINGS, WINDOW_UPDATE).
  void Payload(const h2::FrameCursor::Header& h, std::string_view payload, std::chrono::steady_clock::time_point now);
  void Refuse(std::uint32_t stream);

  const Http2Limits limits_;
  OpenStreams streams_;
  std::size_t preface_left_;
  h2::FrameCursor cursor_;
  FrameCounts counts_;
  bool in_block_ = false;
  bool hiding_block_ = false;
  std::uint32_t last_stream_ = 0;
  std::uint64_t progress_mark_ = 0;       // server DATA frames when read_since_progress was last reset
  std::atomic<bool> server_stalled_{false};
  std::vector<std::uint32_t> refused_;
  std::size_t refused_for_resets_ = 0;
  std::size_t refused_past_limit_ = 0;
  // Streams refused lately: the client's reset of one is a rapid reset.
  std::unordered_set<std::uint32_t> refused_lately_;
};

}  // namespace oskel::net
