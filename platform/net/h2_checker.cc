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
  if (c.past_stream_limit)
    return "more than " + std::to_string(l.streams.max_per_connection) +
           " streams open at once, past the limit the server advertised";
  // Past the bucket new streams are refused; as many again end the connection.
  if (c.reset_tokens < -static_cast<double>(l.max_resets_burst))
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
  if (c.ping_tokens < 0)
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

ClientFrames::ClientFrames(const Http2Limits& limits, Budget& calls)
    : limits_(limits), streams_(calls, limits.streams), preface_left_(kPreface.size()) {
  counts_.reset_tokens = limits.max_resets_burst;
  counts_.ping_tokens = limits.pings_burst;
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
  cursor_.Feed(data, n, [&](const FrameCursor::Header& h, unsigned char* last) {
    const Act act = Count(h, now);
    // An even stream: one the client cannot open, whose header block the
    // server decodes and drops.
    if (act == Act::kHide) *last &= 0xfe;
    why = Exceeded(counts_, limits_);
    return why.empty();
  });
  if (why.empty()) why = Exceeded(counts_, limits_);
  return why;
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
        Refill(now);
        if (!counts_.acked && counts_.opened > limits_.max_streams_before_ack) {
          // The connection ends on this frame: no call is made of it.
        } else if (counts_.acked && streams_.OpenCount() >= limits_.streams.max_per_connection) {
          // Past the limit the client was told: it ends here too.
          counts_.past_stream_limit = true;
        } else if (limits_.max_header_list != 0 && h.length > limits_.max_header_list) {
          // The server would end the connection over it; it ends alone.
          oversized_.push_back(h.stream);
          refused_lately_.insert(h.stream);
          hide = true;
        } else if (counts_.reset_tokens < 0) {
          Refuse(h.stream);
          ++refused_for_resets_;
          hide = true;
        } else if (!streams_.Open(h.stream, now)) {
          Refuse(h.stream);
          hide = true;
        } else if (h.flags & kEndStream) {
          streams_.ClientEnded(h.stream);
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
      // A stream opened and since ended, or refused, is not open; of those
      // only a refused one (or one never opened) counts.
      const bool opened_before =
          (h.stream & 1) != 0 && h.stream <= last_stream_ && refused_lately_.count(h.stream) == 0;
      if (!streams_.ClientReset(h.stream, now, limits_.rapid_reset_within, opened_before)) return Act::kPass;
      Refill(now);
      counts_.reset_tokens -= 1;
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
      {
        const std::uint64_t data = counts_.server_data;
        double refill = static_cast<double>(data - pings_data_mark_) * limits_.pings_per_data;
        if (pings_refilled_ != Clock::time_point{})
          refill += std::max(0.0, std::chrono::duration<double>(now - pings_refilled_).count()) *
                    limits_.pings_per_second;
        counts_.ping_tokens = std::min<double>(limits_.pings_burst, counts_.ping_tokens + refill) - 1;
        pings_refilled_ = now;
        pings_data_mark_ = data;
      }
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

void ClientFrames::Refill(Clock::time_point now) {
  if (refilled_ != Clock::time_point{}) {
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    if (seconds > 0)
      counts_.reset_tokens =
          std::min<double>(limits_.max_resets_burst, counts_.reset_tokens + seconds * limits_.max_resets_per_second);
  }
  refilled_ = now;
}

void ClientFrames::Refuse(std::uint32_t stream) {
  refused_.push_back(stream);
  // Bounded: past it the oldest are forgotten (their resets then pass as
  // those of ended streams).
  if (refused_lately_.size() >= 4096) refused_lately_.clear();
  refused_lately_.insert(stream);
}

}  // namespace oskel::net
