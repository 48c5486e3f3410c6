/*
 * Judges what an HTTP/2 client sends, chunk by chunk, and says when the connection must end. Feed
 * skips the preface and drives a frame cursor. Each frame header goes through Count, which updates
 * the counters and may open or refuse a stream, and then Exceeded compares those counters with the
 * limits. A refused stream's header block is not cut out of the bytes: its stream number is made
 * even in place, so a chunk keeps its length. Payloads are looked at only for window changes,
 * which go to the stream accounting that also supplies the server's progress.
 */
#include "platform/net/h2_checker.h"

#include <algorithm>

namespace oskel::net {

using Clock = std::chrono::steady_clock;
using namespace h2;

// Changes nothing and returns the first limit found passed, so the order of the checks decides
// which one is reported when several are. An empty result means the connection may go on.
Http2LimitError Exceeded(const FrameCounts& c, const Http2Limits& l) {
  auto past = [](Http2Limit limit) { return Http2LimitError{limit}; };
  if (c.block_bytes > l.max_header_block) return past(Http2Limit::kHeaderBlock);
  if (!c.acked && c.opened > l.max_streams_before_ack) return past(Http2Limit::kStreamsBeforeAck);
  // A run, not a total: the next stream that opens sets it back to zero.
  if (c.past_stream_limit_in_a_row > l.streams.max_per_connection) return past(Http2Limit::kPastStreamLimit);
  // Multiplying both sides avoids a division that would round. With a share of 90 % judged from 20
  // streams on, 18 refused of 20 pass (1800 against 1800) and 19 do not. A threshold of zero turns
  // the check off.
  if (l.refused_judged_over != 0 && c.recent_streams >= l.refused_judged_over &&
      std::uint64_t{c.recent_refused_at_bound} * 100 > std::uint64_t{c.recent_streams} * l.max_refused_percent)
    return past(Http2Limit::kRefusedAtBound);
  if (l.rapid_resets_judged_after != 0 && c.calls_opened >= l.rapid_resets_judged_after &&
      c.rapid_resets * 100 > c.calls_opened * l.max_rapid_reset_percent)
    return past(Http2Limit::kRapidResetShare);
  // Past the bucket new streams are refused; as many again end the connection.
  if (c.resets.Tokens() < -static_cast<double>(l.max_resets_burst)) return past(Http2Limit::kRapidResets);
  if (c.empty_run > l.max_empty_frames) return past(Http2Limit::kEmptyFrames);
  if (c.read_since_pause > l.max_read_without_pause) return past(Http2Limit::kReadWithoutPause);
  if (c.read_since_progress > l.max_read_without_progress) return past(Http2Limit::kReadWithoutProgress);
  if (c.pings.Tokens() < 0) return past(Http2Limit::kPings);
  if (c.unanswered_while_stalled > l.max_unanswered_while_stalled) return past(Http2Limit::kUnansweredWhileStalled);
  // The allowance grows with the streams opened, refused ones included: with 8 and 2 a stream, a
  // client that opened 3 may send 14.
  if (c.priorities > l.priority_allowance + std::uint64_t{l.priority_per_stream} * c.opened)
    return past(Http2Limit::kPriorities);
  if (c.window_updates > l.window_update_allowance + std::uint64_t{l.window_updates_per_data} * (c.server_data + c.opened))
    return past(Http2Limit::kWindowUpdates);
  if (c.ignored_bytes > l.max_ignored_bytes) return past(Http2Limit::kIgnoredBytes);
  return {};
}

std::string Http2LimitError::Text(const Http2Limits& l) const {
  using std::to_string;
  switch (limit) {
    case Http2Limit::kNone:
      return "";
    case Http2Limit::kHeaderBlock:
      return "a header block of more than " + to_string(l.max_header_block) + " bytes";
    case Http2Limit::kStreamsBeforeAck:
      return "more than " + to_string(l.max_streams_before_ack) +
             " streams opened without acknowledging the server's SETTINGS";
    case Http2Limit::kPastStreamLimit:
      return "more than " + to_string(l.streams.max_per_connection) +
             " streams opened in a row past the limit the server advertised (" +
             to_string(l.streams.max_per_connection) + " open at once)";
    case Http2Limit::kRefusedAtBound:
      return "more than " + to_string(l.max_refused_percent) + " % of its last " + to_string(l.refused_judged_over) +
             " or more streams refused at the process's call bound; the rest it sent is not read";
    // Twice the burst, because a full bucket of 4 must fall below -4 before Exceeded reports it,
    // which is 8 in all.
    case Http2Limit::kRapidResets:
      return "streams reset as soon as opened, more than " + to_string(2 * std::uint64_t{l.max_resets_burst}) +
             " beyond " + to_string(l.resets_per_answered) + " for each stream the server answered";
    case Http2Limit::kRapidResetShare:
      return "streams reset as soon as opened, more than " + to_string(l.max_rapid_reset_percent) +
             " % of the " + to_string(l.rapid_resets_judged_after) + " or more calls it opened";
    case Http2Limit::kEmptyFrames:
      return "more than " + to_string(l.max_empty_frames) + " frames in a row without payload";
    case Http2Limit::kReadWithoutPause:
      return "more than " + to_string(l.max_read_without_pause) +
             " bytes sent without a pause (the server's socket never once read dry)";
    case Http2Limit::kReadWithoutProgress:
      return "more than " + to_string(l.max_read_without_progress) +
             " bytes sent while the server answered nothing (no DATA frame)";
    case Http2Limit::kPings:
      return "PING or SETTINGS frames, more than " + to_string(l.pings_burst) + " at once and " +
             to_string(l.pings_per_second) + " a second (and " + to_string(l.pings_per_data) +
             " for each DATA frame the server sent)";
    case Http2Limit::kUnansweredWhileStalled:
      return "more than " + to_string(l.max_unanswered_while_stalled) +
             " PING or SETTINGS frames sent while not reading the answers";
    case Http2Limit::kPriorities:
      return "more than " + to_string(l.priority_allowance) + " PRIORITY frames and " +
             to_string(l.priority_per_stream) + " a stream";
    case Http2Limit::kWindowUpdates:
      return "more than " + to_string(l.window_update_allowance) + " WINDOW_UPDATE frames and " +
             to_string(l.window_updates_per_data) + " for each DATA frame the server sent and each stream opened";
    case Http2Limit::kIgnoredBytes:
      return "more than " + to_string(l.max_ignored_bytes) +
             " bytes of frames the server ignores (unknown types, PING acknowledgements)";
  }
  return "";
}

// Only a first answer: kOpen can still become a refusal when OpenStreams::Open finds no room. The
// stream limit is tested before the resets, so a stream failing both counts as past the limit. A
// balance of exactly zero still admits.
Admission Admit(const FrameCounts& c, const Http2Limits& l, std::size_t open_streams) {
  if (open_streams >= l.streams.max_per_connection) return Admission::kRefusedPastLimit;
  if (c.resets.Tokens() < 0) return Admission::kRefusedForResets;
  return Admission::kOpen;
}

// Takes a running total of units, not an increase, and credits the difference since the last call.
// The total must not go down, since the unsigned subtraction would wrap. With 2 a second and 1 a
// unit, half a second and 3 units add 4 tokens.
void TokenBucket::Refill(Clock::time_point now, std::uint64_t units) {
  double refill = static_cast<double>(units - units_) * per_unit_;
  // On the first call there is no earlier time to measure from, so only units count. A clock
  // reading before the last one adds nothing.
  if (refilled_ != Clock::time_point{})
    refill += std::max(0.0, std::chrono::duration<double>(now - refilled_).count()) * per_second_;
  // Tokens may be negative, a debt that refills pay off first; only the top is capped.
  tokens_ = std::min(burst_, tokens_ + refill);
  refilled_ = now;
  units_ = units;
}

ClientFrames::ClientFrames(const Http2Limits& limits, CallBudget& calls)
    : limits_(limits), streams_(calls, limits.streams), preface_left_(kPreface.size()) {
  // No refill by time: only streams the server answers earn resets back, so waiting does not help
  // a client that resets everything.
  counts_.resets = TokenBucket(limits.max_resets_burst, 0, limits.resets_per_answered);
  counts_.pings = TokenBucket(limits.pings_burst, limits.pings_per_second, limits.pings_per_data);
}

// Chunks may be cut anywhere, as the preface count and the cursor carry over between calls. Bytes
// are changed in place, so the server must read them only after this call.
Http2LimitError ClientFrames::Feed(unsigned char* data, std::size_t n, Clock::time_point now) {
  // Done before this chunk is added, so the chunk already counts towards the new stretch without
  // progress.
  if (const std::uint64_t sent = streams_.ServerDataFrames(); sent != progress_mark_) {
    progress_mark_ = sent;
    counts_.read_since_progress = 0;
  }
  counts_.read_since_pause += n;
  counts_.read_since_progress += n;
  // The preface may come in pieces: of 24 bytes, a chunk of 10 leaves 14, and a following chunk of
  // 30 gives its last 16 to the cursor.
  if (preface_left_ > 0) {
    const std::size_t skip = std::min(preface_left_, n);
    preface_left_ -= skip;
    data += skip;
    n -= skip;
  }
  Http2LimitError past;
  cursor_.Feed(
      data, n,
      [&](const FrameCursor::Header& h, unsigned char* last) {
        // Counted under the number the client chose; only afterwards may that number be changed, 7
        // to 6 for instance.
        const Act act = Count(h, now);
        // An even stream: one the client cannot open, whose header block the
        // server decodes and drops.
        if (act == Act::kHide) *last &= 0xfe;
        // Checked after each frame header, so that the frame passing a limit is the last one
        // handled.
        past = Exceeded(counts_, limits_);
        return !past;
      },
      [&](const FrameCursor::Header& h, std::string_view payload) { Payload(h, payload, now); });
  // A chunk may hold no frame header at all, only payload, yet its bytes were added to the read
  // counters above.
  if (!past) past = Exceeded(counts_, limits_);
  return past;
}

// Gets the payloads that Count and Ping asked the cursor to keep.
void ClientFrames::Payload(const FrameCursor::Header& h, std::string_view payload, Clock::time_point now) {
  // Through unsigned char, because a plain char may be signed: 0x80 would then widen to 0xffffff80
  // and spoil the bits above it.
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(payload[i])); };
  if (h.type == kWindowUpdate && payload.size() == 4) {
    // Big-endian, with the reserved top bit masked off: 80 00 01 00 is an increment of 256.
    const std::uint32_t increment = ((byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3)) & 0x7fffffffu;
    if (increment != 0) streams_.ClientWindowUpdate(h.stream, increment, now);
  } else if (h.type == kSettings) {
    // Each setting takes six bytes, two of identifier and four of value. The bound keeps a
    // trailing piece from being read: 14 bytes give the entries at 0 and 6.
    for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
      const std::uint32_t id = (byte(at) << 8) | byte(at + 1);
      const std::uint32_t value = (byte(at + 2) << 24) | (byte(at + 3) << 16) | (byte(at + 4) << 8) | byte(at + 5);
      // Past 2^31-1 it is the server's protocol error to report.
      if (id == kSettingsInitialWindowSize && value <= 0x7fffffffu) streams_.ClientInitialWindow(value, now);
    }
  }
}

// Called once for each frame header, before its payload. Only header blocks, HEADERS and their
// CONTINUATION frames, can come back as kHide.
ClientFrames::Act ClientFrames::Count(const FrameCursor::Header& h, Clock::time_point now) {
  const bool ends_stream = (h.type == kData || h.type == kHeaders) && (h.flags & kEndStream) != 0;
  // An empty frame that ends a stream does useful work, so it breaks the run instead of
  // lengthening it.
  if (h.length == 0 && !ends_stream)
    ++counts_.empty_run;
  else
    counts_.empty_run = 0;
  // Refreshed before the frame is handled, since the refill in Ping and the WINDOW_UPDATE check in
  // Exceeded both read it.
  counts_.server_data = streams_.ServerDataFrames();
  if (in_block_) {
    // Anything but a CONTINUATION here is the server's protocol error to
    // report; the block is no longer counted.
    if (h.type != kContinuation) {
      in_block_ = hiding_block_ = false;
    } else {
      // Frame headers count too, 9 bytes each, so a block cut into many tiny frames still grows:
      // HEADERS of 100 and a CONTINUATION of 50 make 168.
      counts_.block_bytes += kFrameHeader + h.length;
      // Copied before the flags are cleared, because the last CONTINUATION must be hidden like the
      // rest: all frames of a block have to name the same stream.
      const bool hide = hiding_block_;
      if (h.flags & kEndHeaders) in_block_ = hiding_block_ = false;
      return hide ? Act::kHide : Act::kPass;
    }
  }
  switch (h.type) {
    case kHeaders:
      return Headers(h, now);
    case kData:
      streams_.ClientData(h.length, now);
      if (h.flags & kEndStream) streams_.ClientEnded(h.stream);
      break;
    case kRstStream:
      Reset(h, now);
      break;
    case kSettings:
    case kPing:
      Ping(h, now);
      break;
    case kPriority:
      ++counts_.priorities;
      break;
    case kWindowUpdate:
      ++counts_.window_updates;
      cursor_.Keep(4);
      break;
    case kGoAway:
    case kContinuation:
    case kPushPromise:  // the server's protocol error to report
      break;
    default:
      counts_.ignored_bytes += kFrameHeader + h.length;
      break;
  }
  return Act::kPass;
}

// An odd number above the highest seen is a new stream, and any other odd one is taken for
// trailers. Even numbers pass unchanged.
ClientFrames::Act ClientFrames::Headers(const FrameCursor::Header& h, Clock::time_point now) {
  bool hide = false;
  if ((h.stream & 1) != 0 && h.stream > last_stream_) {
    hide = NewStreamRefused(h, now);
  } else if ((h.stream & 1) != 0) {
    // Trailers. Of a stream refused or ended they are dropped, as the
    // server would drop them; they must not open it.
    if (streams_.IsOpen(h.stream)) {
      if (h.flags & kEndStream) streams_.ClientEnded(h.stream);
    } else {
      hide = true;
    }
  }
  counts_.block_bytes = kFrameHeader + h.length;
  in_block_ = (h.flags & kEndHeaders) == 0;
  // Remembered only while CONTINUATION frames are still to come; a block complete in one frame
  // needs no state.
  hiding_block_ = in_block_ && hide;
  return hide ? Act::kHide : Act::kPass;
}

// A new stream: counted, then opened or refused as Admit says, unless the
// connection ends on it.
bool ClientFrames::NewStreamRefused(const FrameCursor::Header& h, Clock::time_point now) {
  // Raised for refused streams too, so that later HEADERS on the same number are handled as
  // trailers and cannot open it.
  last_stream_ = h.stream;
  ++counts_.opened;
  // Halving both counts keeps the share while old streams fade. With a threshold of 20, reaching
  // 40 with 30 refused becomes 20 with 15, still enough to judge.
  if (++counts_.recent_streams >= 2 * std::uint64_t{limits_.refused_judged_over}) {
    counts_.recent_streams /= 2;
    counts_.recent_refused_at_bound /= 2;
  }
  // Admit reads the balance, so streams answered since the last refill must be credited first.
  counts_.resets.Refill(now, streams_.Answered());
  const Admission admission = Admit(counts_, limits_, streams_.OpenCount());
  // Before the acknowledgement the client may not know the limit yet.
  if (admission == Admission::kRefusedPastLimit && counts_.acked) ++counts_.past_stream_limit_in_a_row;
  // Past a limit the connection ends on this frame: no call is made of the
  // stream, nor is it refused.
  if (Exceeded(counts_, limits_)) return false;
  switch (admission) {
    case Admission::kOpen:
      if (streams_.Open(h.stream, now)) {
        counts_.past_stream_limit_in_a_row = 0;
        // Unlike the count of opened streams, this leaves refused ones out, so they cannot dilute
        // the share of rapid resets.
        ++counts_.calls_opened;
        if (h.flags & kEndStream) streams_.ClientEnded(h.stream);
        return false;
      }
      ++counts_.recent_refused_at_bound;
      break;
    case Admission::kRefusedForResets:
      ++refused_for_resets_;
      break;
    case Admission::kRefusedPastLimit:
      ++refused_past_limit_;
      break;
  }
  // Reached by all three kinds of refusal. One at the process's call bound adds to neither of the
  // two tallies above, only to the refused list.
  Refuse(h.stream);
  return true;
}

void ClientFrames::Reset(const FrameCursor::Header& h, Clock::time_point now) {
  // A stream the guard refused counts as one reset at once; of the others,
  // only those the server still holds a call of (see
  // OpenStreams::ClientReset).
  const bool refused = refused_lately_.count(h.stream) != 0;
  const bool rapid = streams_.ClientReset(h.stream, now, limits_.rapid_reset_within);
  if (rapid) ++counts_.rapid_resets;
  if (!refused && !rapid) return;
  // Refilled before the token is taken: the cap applies first, so a full bucket of 4 always ends
  // at 3.
  counts_.resets.Refill(now, streams_.Answered());
  counts_.resets.Take();
}

void ClientFrames::Ping(const FrameCursor::Header& h, Clock::time_point now) {
  if (h.flags & kAck) {
    // The SETTINGS acknowledgement lifts the limit on streams opened before it. Acknowledgements
    // cost no token.
    if (h.type == kSettings)
      counts_.acked = true;
    else
      counts_.ignored_bytes += kFrameHeader + h.length;
    return;
  }
  // Its payload tells the windows the server may send in.
  if (h.type == kSettings) cursor_.Keep(h.length);
  counts_.pings.Refill(now, counts_.server_data);
  counts_.pings.Take();
  // The count returns to zero at the first PING or SETTINGS seen after a stall, not at the moment
  // the stall ends.
  if (!server_stalled_.load(std::memory_order_relaxed))
    counts_.unanswered_while_stalled = 0;
  else
    ++counts_.unanswered_while_stalled;
}

void ClientFrames::Refuse(std::uint32_t stream) {
  refused_.push_back(stream);
  // Bounded: past it the oldest are forgotten (their resets then pass as
  // those of ended streams).
  if (refused_lately_.size() >= limits_.refused_remembered) refused_lately_.clear();
  // Inserted after any clearing, so the newest refusal is remembered: with room for 16, the 17th
  // leaves a set of one.
  refused_lately_.insert(stream);
}

}  // namespace oskel::net
