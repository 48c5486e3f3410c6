#pragma once

// Bounds on what one HTTP/2 connection may make the server behind it hold,
// whatever frames its client sends. The server reads and writes the client's
// socket itself; what it reads of a socket handed over through GuardHttp2 is
// checked on the way in, before the server sees a byte of it. Only the 9-byte
// headers of the client's frames are read:
//
// - a header block (HEADERS and the CONTINUATION frames up to END_HEADERS) is
//   at most `max_header_block` bytes, counting each frame's header, so
//   neither endless CONTINUATION frames nor empty ones are buffered for ever;
// - the client resets at most `max_resets_burst` streams at once and
//   `max_resets_per_second` a second after that (a token bucket), so opening
//   streams and resetting them at once cannot queue work without end;
// - the client opens at most `max_streams_before_ack` streams before it
//   acknowledges the server's SETTINGS (the server's advertised stream limit
//   holds only from that acknowledgement on).
//
// Past a bound the client is sent a GOAWAY (ENHANCE_YOUR_CALM) when the
// server's side of the stream stands between two frames, the read fails
// with ECONNRESET so the server drops the connection, and one warning line
// says why.
//
// How the reads are seen: this library defines the C library's `recvmsg`,
// `sendmsg` and `close` for the program that links it. A program's own
// definitions come first in the dynamic linker's lookup, so the HTTP/2
// server's library, which reads and writes its sockets with recvmsg and
// sendmsg, calls these. For a descriptor no guard was set on they are the
// system calls and nothing more; `close` drops a descriptor's guard before
// the descriptor can be reused. The server's frames are only counted, to
// know where they begin. Http2GuardActive() says whether the definitions
// are the ones the process uses.

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace oskel::net {

struct Http2Limits {
  std::uint32_t max_header_block = 64 * 1024;
  std::uint32_t max_resets_burst = 2000;
  std::uint32_t max_resets_per_second = 1000;
  std::uint32_t max_streams_before_ack = 2000;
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

  // Calls `on_header(const Header&)` for every header completed in
  // [data, data + n); stops early, returning false, when it returns false.
  template <class OnHeader>
  bool Feed(const unsigned char* data, std::size_t n, OnHeader&& on_header);

  // The bytes seen so far end a frame (or are none).
  bool BetweenFrames() const { return got_ == 0 && left_ == 0; }

 private:
  unsigned char head_[9] = {};
  std::size_t got_ = 0;    // bytes of the current header seen
  std::uint32_t left_ = 0; // payload bytes still to skip
};

// The client's side of one connection, checked against the limits: the
// connection preface, then frames.
class ClientFrames {
 public:
  explicit ClientFrames(const Http2Limits& limits);

  // Takes the next bytes the client sent, read at `now`. Returns "" while the
  // connection keeps within the limits, else why it must end.
  std::string Feed(const unsigned char* data, std::size_t n, std::chrono::steady_clock::time_point now);

  // The highest stream the client opened (for a GOAWAY).
  std::uint32_t LastStream() const { return last_stream_; }

 private:
  std::string Check(const FrameCursor::Header& h, std::chrono::steady_clock::time_point now);

  const Http2Limits limits_;
  std::size_t preface_left_;
  FrameCursor cursor_;
  bool in_block_ = false;
  std::uint64_t block_bytes_ = 0;
  std::uint32_t last_stream_ = 0;
  std::uint64_t opened_ = 0;
  bool acked_ = false;
  double reset_tokens_;
  std::chrono::steady_clock::time_point refilled_{};
};

// Sets a guard on the HTTP/2 connection `client` (a connected socket whose
// preface is still unread) and returns it, to be handed to the HTTP/2 server,
// which then owns it. Returns -1, with `client` closed, when it cannot be
// guarded: the descriptor is past what the guard's table holds, or the
// process does not use this library's socket calls.
int GuardHttp2(int client, const boost::asio::ip::tcp::endpoint& peer, const Http2Limits& limits);

// Whether the process's recvmsg, sendmsg and close are this library's, so
// that guards take effect.
bool Http2GuardActive();

// The GOAWAY frame the guard sends: no debug data, `last_stream` and
// ENHANCE_YOUR_CALM.
std::string GoAwayFrame(std::uint32_t last_stream);

template <class OnHeader>
bool FrameCursor::Feed(const unsigned char* data, std::size_t n, OnHeader&& on_header) {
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
    if (!on_header(h)) return false;
  }
  return true;
}

}  // namespace oskel::net
