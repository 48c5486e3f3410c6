/*
 * Identifies a span across processes by a trace id, a span id, flags and a trace state string. Ids
 * hold raw bytes; ToHex writes them as text, and FromHex reads that text back or returns nullopt,
 * so a partly parsed id does not get out. A default-constructed context has two zero ids and
 * therefore counts as invalid, which is what Invalid() hands out.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oskel::otel {

// A fixed-size identifier; all zero bytes is the invalid value.
template <size_t N>
class Id {
 public:
  static constexpr size_t kSize = N;
  using Bytes = std::array<uint8_t, N>;

  constexpr Id() : bytes_{} {}
  explicit constexpr Id(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const { return bytes_; }
  bool IsValid() const {
    for (uint8_t b : bytes_)
      if (b != 0) return true;
    return false;
  }
  // Lower-case hex, 2*N characters.
  std::string ToHex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(2 * N, '0');
    for (size_t i = 0; i < N; ++i) {
      // High nibble first: byte 0xa7 becomes 'a' then '7'.
      out[2 * i] = kDigits[bytes_[i] >> 4];
      out[2 * i + 1] = kDigits[bytes_[i] & 0xf];
    }
    return out;
  }
  // Accepts exactly 2*N lower-case hex digits.
  static std::optional<Id> FromHex(std::string_view hex) {
    // The exact length check also keeps the indexing below in bounds.
    if (hex.size() != 2 * N) return std::nullopt;
    Bytes bytes{};
    for (size_t i = 0; i < N; ++i) {
      int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
      // Tested before the shift, since HexDigit signals a bad character with -1. "7f" gives 7 and
      // 15, hence 127.
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return Id(bytes);
  }
  // The view points into this id, so it must not outlive it; the bytes are raw and may include
  // zeros.
  std::string_view AsBytes() const {
    return {reinterpret_cast<const char*>(bytes_.data()), N};
  }

  bool operator==(const Id&) const = default;

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

 private:
  Bytes bytes_;
};

using TraceId = Id<16>;
using SpanId = Id<8>;

inline constexpr uint8_t kTraceFlagSampled = 0x01;

// The part of a span that travels between processes.
class SpanContext {
 public:
  SpanContext() = default;
  SpanContext(TraceId trace_id, SpanId span_id, uint8_t trace_flags, bool remote,
              std::string trace_state = {})
      : trace_id_(trace_id), span_id_(span_id), trace_flags_(trace_flags), remote_(remote),
        trace_state_(std::move(trace_state)) {}

  static const SpanContext& Invalid() {
    static const SpanContext invalid;
    return invalid;
  }

  const TraceId& trace_id() const { return trace_id_; }
  const SpanId& span_id() const { return span_id_; }
  uint8_t trace_flags() const { return trace_flags_; }
  bool IsSampled() const { return (trace_flags_ & kTraceFlagSampled) != 0; }
  bool IsRemote() const { return remote_; }
  // The W3C tracestate header value, already validated.
  const std::string& trace_state() const { return trace_state_; }
  bool IsValid() const { return trace_id_.IsValid() && span_id_.IsValid(); }

  // Compares the remote flag and trace state too, so equal ids alone do not make two contexts
  // equal.
  bool operator==(const SpanContext&) const = default;

 private:
  TraceId trace_id_;
  SpanId span_id_;
  uint8_t trace_flags_ = 0;
  bool remote_ = false;
  std::string trace_state_;
};

}  // namespace oskel::otel
