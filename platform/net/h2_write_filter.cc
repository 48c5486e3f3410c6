#include "platform/net/h2_write_filter.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>

namespace oskel::net {

using h2::FrameCursor;
using h2::kFrameHeader;

WriteFilter::Cuts WriteFilter::Plan(const iovec* iov, std::size_t count, const OpenStreams& streams) const {
  Cuts c;
  for (std::size_t i = 0; i < count; ++i) c.asked += iov[i].iov_len;
  const std::size_t asked = c.asked;
  bool dropping_block = dropping_block_;
  FrameCursor cursor = down_;
  OpenStreams::WriteEnds in_write;
  std::size_t base = 0, frames = 0;
  // The rest of a frame cut in an earlier write.
  if (cut_left_ > 0) {
    const std::size_t carried = std::min(cut_left_, asked);
    c.ranges.emplace_back(0, carried);
    c.tail_left = cut_left_ - carried;
  }
  h2::EachByteRange(iov, count, asked, [&](unsigned char* data, std::size_t len) {
    cursor.Feed(static_cast<const unsigned char*>(data), len, [&](const FrameCursor::Header& h, const unsigned char* last) {
      const std::size_t end_of_header = base + static_cast<std::size_t>(last - data) + 1;
      bool drop = false;
      // A frame whose header began in an earlier write has partly gone out:
      // it goes out whole.
      if (end_of_header >= kFrameHeader) {
        if (h.type == h2::kContinuation)
          drop = dropping_block;
        else
          drop = !streams.ServerMaySend(h, in_write);
        if (h.type == h2::kHeaders || h.type == h2::kContinuation)
          dropping_block = drop && (h.flags & h2::kEndHeaders) == 0;
      } else {
        // It goes out, and what it ends counts for the frames after it.
        in_write.Note(h);
      }
      if (drop) c.dropped.push_back(frames);
      ++frames;
      if (drop) {
        const std::size_t from = end_of_header - kFrameHeader, end = end_of_header + h.length;
        const std::size_t to = std::min(end, asked);
        c.tail_left = end - to;
        if (!c.ranges.empty() && c.ranges.back().second == from)
          c.ranges.back().second = to;
        else
          c.ranges.emplace_back(from, to);
      }
      return true;
    });
    base += len;
    return true;
  });
  c.ends = std::move(in_write);
  return c;
}

void WriteFilter::Written(const iovec* iov, std::size_t count, const Cuts& cuts, std::size_t written,
                          OpenStreams& streams, Clock::time_point now) {
  // What of a cut frame is still to come: the carried rest is behind any
  // byte that counts as written, and the tail's rest counts once the whole
  // write has.
  cut_left_ = written == cuts.asked ? cuts.tail_left : 0;
  std::size_t frame = 0, next_cut = 0;
  h2::EachByteRange(iov, count, written, [&](unsigned char* data, std::size_t len) {
    return down_.Feed(static_cast<const unsigned char*>(data), len,
                      [&](const FrameCursor::Header& h, const unsigned char*) {
                        // A cut frame is one the server is done with: it
                        // still tells how far the server has got.
                        const bool dropped = next_cut < cuts.dropped.size() && cuts.dropped[next_cut] == frame;
                        if (dropped) ++next_cut;
                        ++frame;
                        if (h.type == h2::kHeaders || h.type == h2::kContinuation)
                          dropping_block_ = dropped && (h.flags & h2::kEndHeaders) == 0;
                        streams.ServerFrame(h, now);
                        // The connection window the server grants the
                        // client (see OpenStreams::ClientReset).
                        if (h.type == h2::kWindowUpdate && h.stream == 0 && h.length == 4) down_.Keep(4);
                        return true;
                      },
                      [&](const FrameCursor::Header&, std::string_view payload) {
                        if (payload.size() != 4) return;
                        const auto byte = [&](std::size_t i) {
                          return static_cast<std::uint32_t>(static_cast<unsigned char>(payload[i]));
                        };
                        const std::uint32_t increment =
                            ((byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3)) & 0x7fffffffu;
                        streams.ServerConnectionWindowUpdate(increment, now);
                      });
  });
}

ssize_t SendWithCuts(const msghdr& msg, const WriteFilter::Cuts& cuts, const SendMessage& send) {
  if (cuts.ranges.empty()) return send(msg);
  const std::size_t asked = cuts.asked;
  // What goes out, as pieces of the write's buffers, each with its place in
  // the write.
  struct Piece {
    iovec iov;
    std::size_t at;
  };
  std::vector<Piece> pieces;
  bool truncated = false;  // more pieces than one sendmsg takes: the rest wait
  std::size_t at = 0, cut = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(msg.msg_iovlen) && at < asked && !truncated; ++i) {
    auto* data = static_cast<unsigned char*>(msg.msg_iov[i].iov_base);
    const std::size_t len = std::min<std::size_t>(msg.msg_iov[i].iov_len, asked - at);
    std::size_t from = at;
    const std::size_t end = at + len;
    while (from < end) {
      while (cut < cuts.ranges.size() && cuts.ranges[cut].second <= from) ++cut;
      std::size_t to = end;
      if (cut < cuts.ranges.size() && cuts.ranges[cut].first <= from) {
        from = std::min(end, cuts.ranges[cut].second);
        continue;
      }
      if (cut < cuts.ranges.size()) to = std::min(end, cuts.ranges[cut].first);
      if (pieces.size() == IOV_MAX) {
        truncated = true;
        break;
      }
      pieces.push_back({iovec{data + (from - at), to - from}, from});
      from = to;
    }
    at = end;
  }
  if (pieces.empty()) return static_cast<ssize_t>(asked);
  std::vector<iovec> iov(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) iov[i] = pieces[i].iov;
  msghdr out = msg;
  out.msg_iov = iov.data();
  out.msg_iovlen = iov.size();
  const ssize_t sent = send(out);
  if (sent < 0) return sent;
  std::size_t left = static_cast<std::size_t>(sent);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::size_t len = pieces[i].iov.iov_len;
    if (left < len) return static_cast<ssize_t>(pieces[i].at + left);
    left -= len;
    // A whole piece out: the cuts before the next one count as written.
    if (left == 0 && i + 1 < pieces.size()) return static_cast<ssize_t>(pieces[i + 1].at);
  }
  // Every piece went out (and the cuts after the last one, unless pieces
  // wait for the next write).
  return static_cast<ssize_t>(truncated ? pieces.back().at + pieces.back().iov.iov_len : asked);
}

}  // namespace oskel::net
