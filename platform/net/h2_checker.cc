#include "platform/net/h2_checker.h"

#include <algorithm>

namespace oskel::net {

using Clock = std::chrono::steady_clock;
using namespace h2;

std::string Exceeded(const FrameCounts& c, const Http2Limits& l) {
  if (c.block_bytes > l.max_header_block)
    return "a header block of more than " + std::to_string(l.max_header_block) + " bytes";
  if (!c.acked && c.opened > l.max_streams_before_ack)
    return "more than " + std::to_string(l.max_streams_before_ack) +
           " streams opened without acknowledging the server's SETTINGS";
  if (c.past_stream_limit_in_a_row > l.streams.max_per_connection)
    return "more than " + std::to_string(l.streams.max_per_connection) +
           " streams opened in a row past the limit the server advertised (" +
           std::to_string(l.streams.max_per_connection) + " open at once)";
  if (l.max_refused_in_a_row != 0 && c.refused_at_bound_in_a_row > l.max_refused_in_a_row)
    return "more than " + std::to_string(l.max_refused_in_a_row) +
           " streams in a row refused at the process's call bound; the rest it sent is not read";
  // Past the bucket new streams are refused; as many again end the connection.
  if (c.resets.Tokens() < -static_cast<double>(l.max_resets_burst))
    return "streams reset as soon as opened, more than " + std::to_string(2 * std::uint64_t{l.max_resets_burst}) +
           " at once and " + std::to_string(l.max_resets_per_second) + " a second";
  if (c.empty_run > l.max_empty_frames)
    return "more than " + std::to_string(l.max_empty_frames) + " frames in a row without payload";
  if (c.read_since_pause > l.max_read_without_pause)
    return "more than " + std::to_string(l.max_read_without_pause) +
           " bytes sent without a pause (the server's socket never once read dry)";
  if (c.read_since_progress > l.max_read_without_progress)
    return "more than " + std::to_string(l.max_read_without_progress) +
           " bytes sent while the server answered nothing (no DATA frame)";
  if (c.pings.Tokens() < 0)
    return "PING or SETTINGS frames, more than " + std::to_string(l.pings_burst) + " at once and " +
           std::to_string(l.pings_per_second) + " a second (and " + std::to_string(l.pings_per_data) +
           " for each DATA frame the server sent)";
  if (c.unanswered_while_stalled > l.max_unanswered_while_stalled)
    return "more than " + std::to_string(l.max_unanswered_while_stalled) +
           " PING or SETTINGS frames sent while not reading the answers";
  if (c.priorities > l.priority_allowance + std::uint64_t{l.priority_per_stream} * c.opened)
    return "more than " + std::to_string(l.priority_allowance) + " PRIORITY frames and " +
           std::to_string(l.priority_per_stream) + " a stream";
  if (c.window_updates > l.window_update_allowance + std::uint64_t{l.window_updates_per_data} * (c.server_data + c.opened))
    return "more than " + std::to_string(l.window_update_allowance) + " WINDOW_UPDATE frames and " +
           std::to_string(l.window_updates_per_data) + " for each DATA frame the server sent and each stream opened";
  if (c.ignored_bytes > l.max_ignored_bytes)
    return "more than " + std::to_string(l.max_ignored_bytes) +
           " bytes of frames the server ignores (unknown types, PING acknowledgements)";
  return "";
}

void TokenBucket::Refill(Clock::time_point now, std::uint64_t units) {
  double refill = static_cast<double>(units - units_) * per_unit_;
  if (refilled_ != Clock::time_point{})
    refill += std::max(0.0, std::chrono::duration<double>(now - refilled_).count()) * per_second_;
  tokens_ = std::min(burst_, tokens_ + refill);
  refilled_ = now;
  units_ = units;
}

ClientFrames::ClientFrames(const Http2Limits& limits, CallBudget& calls)
    : limits_(limits), streams_(calls, limits.streams), preface_left_(kPreface.size()) {
  counts_.resets = TokenBucket(limits.max_resets_burst, limits.max_resets_per_second);
  counts_.pings = TokenBucket(limits.pings_burst, limits.pings_per_second, limits.pings_per_data);
}

std::string ClientFrames::Feed(unsigned char* data, std::size_t n, Clock::time_point now) {
  if (const std::uint64_t sent = streams_.ServerDataFrames(); sent != progress_mark_) {
    progress_mark_ = sent;
    counts_.read_since_progress = 0;
  }
  counts_.read_since_pause += n;
  counts_.read_since_progress += n;
  if (preface_left_ > 0) {
    const std::size_t skip = std::min(preface_left_, n);
    preface_left_ -= skip;
    data += skip;
    n -= skip;
  }
  std::string why;
  cursor_.Feed(
      data, n,
      [&](const FrameCursor::Header& h, unsigned char* last) {
        const Act act = Count(h, now);
        // An even stream: one the client cannot open, whose header block the
        // server decodes and drops.
        if (act == Act::kHide) *last &= 0xfe;
        why = Exceeded(counts_, limits_);
        return why.empty();
      },
      [&](const FrameCursor::Header& h, std::string_view payload) { Payload(h, payload, now); });
  if (why.empty()) why = Exceeded(counts_, limits_);
  return why;
}

void ClientFrames::Payload(const FrameCursor::Header& h, std::string_view payload, Clock::time_point now) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(payload[i])); };
  if (h.type == kWindowUpdate && payload.size() == 4) {
    const std::uint32_t increment = ((byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3)) & 0x7fffffffu;
    if (increment != 0) streams_.ClientWindowUpdate(h.stream, increment, now);
  } else if (h.type == kSettings) {
    for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
      const std::uint32_t id = (byte(at) << 8) | byte(at + 1);
      const std::uint32_t value = (byte(at + 2) << 24) | (byte(at + 3) << 16) | (byte(at + 4) << 8) | byte(at + 5);
      // Past 2^31-1 it is the server's protocol error to report.
      if (id == kSettingsInitialWindowSize && value <= 0x7fffffffu) streams_.ClientInitialWindow(value, now);
    }
  }
}

ClientFrames::Admission ClientFrames::Admit(const FrameCursor::Header& h, Clock::time_point now) {
  if (!counts_.acked && counts_.opened > limits_.max_streams_before_ack) return Admission::kEnd;
  if (streams_.OpenCount() >= limits_.streams.max_per_connection) {
    // Before the acknowledgement the client may not know the limit yet.
    if (counts_.acked) ++counts_.past_stream_limit_in_a_row;
    return counts_.past_stream_limit_in_a_row > limits_.streams.max_per_connection ? Admission::kEnd
                                                                                   : Admission::kRefusedPastLimit;
  }
  counts_.resets.Refill(now);
  if (counts_.resets.Tokens() < 0) return Admission::kRefusedForResets;
  if (!streams_.Open(h.stream, now)) {
    ++counts_.refused_at_bound_in_a_row;
    return Admission::kRefusedAtBound;
  }
  counts_.past_stream_limit_in_a_row = 0;
  counts_.refused_at_bound_in_a_row = 0;
  return Admission::kOpened;
}

ClientFrames::Act ClientFrames::Count(const FrameCursor::Header& h, Clock::time_point now) {
  const bool ends_stream = (h.type == kData || h.type == kHeaders) && (h.flags & kEndStream) != 0;
  if (h.length == 0 && !ends_stream)
    ++counts_.empty_run;
  else
    counts_.empty_run = 0;
  counts_.server_data = streams_.ServerDataFrames();
  if (in_block_) {
    // Anything but a CONTINUATION here is the server's protocol error to
    // report; the block is no longer counted.
    if (h.type != kContinuation) {
      in_block_ = hiding_block_ = false;
    } else {
      counts_.block_bytes += kFrameHeader + h.length;
      const bool hide = hiding_block_;
      if (h.flags & kEndHeaders) in_block_ = hiding_block_ = false;
      return hide ? Act::kHide : Act::kPass;
    }
  }
  switch (h.type) {
    case kHeaders: {
      bool hide = false;
      if ((h.stream & 1) != 0 && h.stream > last_stream_) {
        last_stream_ = h.stream;
        ++counts_.opened;
        switch (Admit(h, now)) {
          case Admission::kOpened:
            if (h.flags & kEndStream) streams_.ClientEnded(h.stream);
            break;
          case Admission::kEnd:
            break;  // no call is made of it
          case Admission::kRefusedForResets:
            ++refused_for_resets_;
            Refuse(h.stream);
            hide = true;
            break;
          case Admission::kRefusedPastLimit:
            ++refused_past_limit_;
            Refuse(h.stream);
            hide = true;
            break;
          case Admission::kRefusedAtBound:
            Refuse(h.stream);
            hide = true;
            break;
        }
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
      hiding_block_ = in_block_ && hide;
      return hide ? Act::kHide : Act::kPass;
    }
    case kData:
      if (h.flags & kEndStream) streams_.ClientEnded(h.stream);
      return Act::kPass;
    case kRstStream: {
      // A stream the guard refused counts as one reset at once; of the
      // others, only those the server still holds a call of (see
      // OpenStreams::ClientReset).
      const bool refused = refused_lately_.count(h.stream) != 0;
      const bool rapid = streams_.ClientReset(h.stream, now, limits_.rapid_reset_within);
      if (!refused && !rapid) return Act::kPass;
      counts_.resets.Refill(now);
      counts_.resets.Take();
      return Act::kPass;
    }
    case kSettings:
    case kPing:
      if (h.flags & kAck) {
        if (h.type == kSettings)
          counts_.acked = true;
        else
          counts_.ignored_bytes += kFrameHeader + h.length;
        return Act::kPass;
      }
      // Its payload tells the windows the server may send in.
      if (h.type == kSettings) cursor_.Keep(h.length);
      counts_.pings.Refill(now, counts_.server_data);
      counts_.pings.Take();
      if (!server_stalled_.load(std::memory_order_relaxed))
        counts_.unanswered_while_stalled = 0;
      else
        ++counts_.unanswered_while_stalled;
      return Act::kPass;
    case kPriority:
      ++counts_.priorities;
      return Act::kPass;
    case kWindowUpdate:
      ++counts_.window_updates;
      cursor_.Keep(4);
      return Act::kPass;
    case kGoAway:
    case kContinuation:
    case kPushPromise:  // the server's protocol error to report
      return Act::kPass;
    default:
      counts_.ignored_bytes += kFrameHeader + h.length;
      return Act::kPass;
  }
}

void ClientFrames::Refuse(std::uint32_t stream) {
  refused_.push_back(stream);
  // Bounded: past it the oldest are forgotten (their resets then pass as
  // those of ended streams).
  if (refused_lately_.size() >= limits_.refused_remembered) refused_lately_.clear();
  refused_lately_.insert(stream);
}

}  // namespace oskel::net
