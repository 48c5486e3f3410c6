#pragma once

// The HTTP/2 wire format as far as the guard needs it: frame headers, the
// types, flags and error codes it looks at, the frames it writes itself, and
// a cursor that finds frame headers in a byte stream (RFC 9113 §4.1).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oskel::net::h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::size_t kFrameHeader = 9;

inline constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kPriority = 0x2, kRstStream = 0x3, kSettings = 0x4,
                              kPushPromise = 0x5, kPing = 0x6, kGoAway = 0x7, kWindowUpdate = 0x8,
                              kContinuation = 0x9;
inline constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriorityFlag = 0x20;
// SETTINGS_INITIAL_WINDOW_SIZE, and the flow-control window every stream and
// the connection start with (RFC 9113 §6.5.2, §6.9.2).
inline constexpr std::uint16_t kSettingsInitialWindowSize = 0x4;
inline constexpr std::int64_t kDefaultWindow = 65535;
// SETTINGS_MAX_FRAME_SIZE until a peer raises it.
inline constexpr std::uint32_t kDefaultMaxFrameSize = 16384;
inline constexpr std::uint32_t kNoError = 0x0, kRefusedStream = 0x7, kCancel = 0x8, kEnhanceYourCalm = 0xb;

// One frame: its 9-byte header and `payload`.
std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload = {});
// GOAWAY with no debug data.
std::string GoAwayFrame(std::uint32_t last_stream, std::uint32_t error = kEnhanceYourCalm);
// RST_STREAM.
std::string RstStreamFrame(std::uint32_t stream, std::uint32_t error);

// Calls `f(unsigned char* data, std::size_t len)` for each buffer of
// `iov[0..count)` in turn, over their first `n` bytes together; stops early
// when it returns false. For the iovecs of a read or a write.
template <class Iovecs, class F>
void EachByteRange(const Iovecs* iov, std::size_t count, std::size_t n, F&& f) {
  for (std::size_t i = 0; i < count && n > 0; ++i) {
    const std::size_t len = std::min<std::size_t>(iov[i].iov_len, n);
    if (!f(static_cast<unsigned char*>(iov[i].iov_base), len)) return;
    n -= len;
  }
}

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
  // returns false. `on_header` may ask for the frame's payload (Keep); it
  // then gets `on_payload(const Header&, std::string_view)` once that has
  // been seen whole, in this Feed or a later one.
  template <class Byte, class OnHeader, class OnPayload>
  bool Feed(Byte* data, std::size_t n, OnHeader&& on_header, OnPayload&& on_payload);
  template <class Byte, class OnHeader>
  bool Feed(Byte* data, std::size_t n, OnHeader&& on_header) {
    return Feed(data, n, on_header, [](const Header&, std::string_view) {});
  }

  // Called from `on_header`: the first `most` bytes of this frame's payload
  // are to be handed to `on_payload`.
  void Keep(std::size_t most) {
    keep_ = std::min<std::size_t>(most, left_);
    keeping_ = true;
    kept_.clear();
  }

  // The bytes seen so far end a frame (or are none).
  bool BetweenFrames() const { return got_ == 0 && left_ == 0; }

 private:
  template <class OnPayload>
  void KeptWhole(OnPayload& on_payload) {
    if (!keeping_ || keep_ > 0) return;
    keeping_ = false;
    on_payload(current_, std::string_view(kept_));
    kept_.clear();
  }

  unsigned char head_[kFrameHeader] = {};
  std::size_t got_ = 0;    // bytes of the current header seen
  std::uint32_t left_ = 0; // payload bytes still to skip
  Header current_{};
  bool keeping_ = false;   // the current frame's payload is asked for
  std::size_t keep_ = 0;   // bytes of it still to keep
  std::string kept_;
};

template <class Byte, class OnHeader, class OnPayload>
bool FrameCursor::Feed(Byte* data, std::size_t n, OnHeader&& on_header, OnPayload&& on_payload) {
  std::size_t i = 0;
  while (i < n) {
    if (left_ > 0) {
      const std::size_t skip = std::min<std::size_t>(left_, n - i);
      if (keep_ > 0) {
        const std::size_t k = std::min(keep_, skip);
        kept_.append(reinterpret_cast<const char*>(&data[i]), k);
        keep_ -= k;
        KeptWhole(on_payload);
      }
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
    current_ = h;
    keeping_ = false;
    keep_ = 0;
    if (!on_header(h, &data[i - 1])) return false;
    KeptWhole(on_payload);
  }
  return true;
}

}  // namespace oskel::net::h2
