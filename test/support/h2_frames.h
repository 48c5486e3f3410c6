#pragma once
// HTTP/2 frames written and read by hand, for tests that speak to a server
// frame by frame: the connection preface, SETTINGS, PING, RST_STREAM,
// WINDOW_UPDATE, a gRPC call's HEADERS (an HPACK block of literal fields
// without indexing, so nothing depends on a dynamic table) and its DATA (a
// message with gRPC's five-byte prefix), and a reader that takes frames off
// a socket as they come.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oskel::testing::h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr size_t kFrameHeaderSize = 9;

// Frame types.
inline constexpr uint8_t kData = 0x0, kHeaders = 0x1, kPriority = 0x2, kRstStream = 0x3, kSettings = 0x4,
                         kPushPromise = 0x5, kPing = 0x6, kGoAway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9;
// Flags.
inline constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriorityFlag = 0x20;
// Error codes.
inline constexpr uint32_t kNoError = 0x0, kProtocolError = 0x1, kCancel = 0x8;

// One frame: a nine-byte header (length, type, flags, stream) and `payload`.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
// `v` as four bytes, most significant first.
std::string Word32(uint32_t v);

// SETTINGS with the given (identifier, value) pairs, and its acknowledgement.
std::string Settings(const std::vector<std::pair<uint16_t, uint32_t>>& settings = {});
std::string SettingsAck();
// PING with eight bytes of `data` (padded or cut to eight).
std::string Ping(std::string_view data, bool ack = false);
std::string RstStream(uint32_t stream, uint32_t error_code);
std::string WindowUpdate(uint32_t stream, uint32_t increment);

// HPACK: an integer with an `prefix_bits`-bit prefix whose other bits are
// `high`, and a literal header field without indexing, new name, no Huffman.
void HpackInt(std::string& out, uint8_t high, int prefix_bits, size_t value);
void HpackLiteral(std::string& block, std::string_view name, std::string_view value);
// A literal header field without indexing, new name, whose value is `count`
// letters 'a' Huffman-coded (five bits each): it decodes to 8/5 of its size.
void HpackHuffmanAs(std::string& block, std::string_view name, size_t count);

using Fields = std::vector<std::pair<std::string, std::string>>;
// The header block of a gRPC call of `path` (POST, http, authority
// "localhost", application/grpc, te: trailers), then `extra` in order (for
// instance {"grpc-timeout", "100m"}).
std::string GrpcRequestBlock(std::string_view path, const Fields& extra = {});
// `message` with gRPC's prefix: not compressed, its length in four bytes.
std::string GrpcMessage(std::string_view message);
// A whole unary call on `stream`: HEADERS (END_HEADERS) with the block
// above, then one DATA frame (END_STREAM) with the message.
std::string GrpcCall(uint32_t stream, std::string_view path, std::string_view message, const Fields& extra = {});

struct ParsedFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;

  bool Has(uint8_t flag) const { return (flags & flag) != 0; }
  // RST_STREAM's and GOAWAY's error code (0 when the payload is too short).
  uint32_t ErrorCode() const;
};

// Frames parsed from bytes as they arrive, whatever the cuts between reads.
class FrameParser {
 public:
  void Append(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole frame, or nothing until more bytes have come.
  std::optional<ParsedFrame> Next();
  size_t Buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

// Reads frames from a connected socket (`fd`, blocking or not).
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  // The next frame, waiting for it up to `limit`; nothing when the time is
  // up or the connection ended (Ended() then says which).
  std::optional<ParsedFrame> Read(std::chrono::milliseconds limit);
  // Whether the peer closed the connection or it failed.
  bool Ended() const { return ended_; }

 private:
  int fd_;
  FrameParser parser_;
  bool ended_ = false;
};

// Writes all of `bytes` to `fd` (waiting while a non-blocking socket is
// full); false once the connection failed.
bool WriteAll(int fd, std::string_view bytes);

// A blocking TCP socket connected to 127.0.0.1:`port` with TCP_NODELAY, or
// -1. The caller closes it.
int ConnectLoopback(int port);

// Sends the preface and an empty SETTINGS on `fd`, reads with `reader` up to
// the server's SETTINGS and acknowledges it; false when any of that failed
// within `limit`. Other frames read meanwhile are dropped.
bool Handshake(int fd, FrameReader& reader, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace oskel::testing::h2
