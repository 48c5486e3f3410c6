/*
 * Builds HTTP/2 bytes as strings and takes them apart again. The builders nest: a call is a
 * HEADERS frame around an HPACK block, then a DATA frame around a prefixed message, with the frame
 * header written by net::h2::Frame. In the other direction FrameReader moves bytes from the socket
 * into its FrameParser, which hands a frame back once it is whole. Handshake comes first on a new
 * connection, and the reader given to it has to be kept for later reads, since its parser may
 * already hold bytes that followed the server's SETTINGS.
 */
#include "test/support/h2_frames.h"

#include "platform/net/h2_wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace oskel::testing::h2 {

std::string Word32(uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  return out;
}

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  return net::h2::Frame(type, flags, stream, payload);
}

// Each pair takes six bytes, identifier then value, both most significant byte first: (3, 100)
// becomes 00 03 00 00 00 64.
std::string Settings(const std::vector<std::pair<uint16_t, uint32_t>>& settings) {
  std::string payload;
  for (const auto& [id, value] : settings) {
    payload += static_cast<char>((id >> 8) & 0xff);
    payload += static_cast<char>(id & 0xff);
    payload += Word32(value);
  }
  return Frame(kSettings, 0, 0, payload);
}

std::string SettingsAck() { return Frame(kSettings, kAck, 0, ""); }

std::string Ping(std::string_view data, bool ack) {
  std::string payload(data.substr(0, 8));
  payload.resize(8, '\0');
  return Frame(kPing, ack ? kAck : 0, 0, payload);
}

std::string RstStream(uint32_t stream, uint32_t error_code) { return Frame(kRstStream, 0, stream, Word32(error_code)); }

std::string WindowUpdate(uint32_t stream, uint32_t increment) {
  // The increment has 31 bits; the mask keeps the reserved top bit zero.
  return Frame(kWindowUpdate, 0, stream, Word32(increment & 0x7fffffffu));
}

// A value below the prefix's maximum fits in the first byte. Otherwise that byte holds the maximum
// and the rest follows in groups of seven bits, lowest first, with 0x80 on all but the last. With
// a 7-bit prefix, 300 leaves 300 - 127 = 173, so the bytes are 7f ad 01.
void HpackInt(std::string& out, uint8_t high, int prefix_bits, size_t value) {
  const size_t max = (size_t{1} << prefix_bits) - 1;
  // Strictly less: a value equal to the maximum needs a following zero byte, as 127 does with 7
  // bits (7f 00), because a full prefix announces more bytes.
  if (value < max) {
    out += static_cast<char>(high | value);
    return;
  }
  out += static_cast<char>(high | max);
  value -= max;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void HpackLiteral(std::string& block, std::string_view name, std::string_view value) {
  block += '\0';  // literal without indexing, new name
  HpackInt(block, 0, 7, name.size());
  block.append(name);
  HpackInt(block, 0, 7, value.size());
  block.append(value);
}

// Three letters make 15 bits: the first eight give 0x18, the other seven (1100011) and one padding
// bit give 0xc7.
void HpackHuffmanAs(std::string& block, std::string_view name, size_t count) {
  std::string coded;
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < count; ++i) {
    // Old bits fall off the top of the unsigned word. At most 12 are pending here, 7 left over and
    // 5 new, so none still needed is lost.
    bits = (bits << 5) | 0x3;  // 'a' is 00011
    held += 5;
    while (held >= 8) {
      coded += static_cast<char>((bits >> (held - 8)) & 0xff);
      held -= 8;
    }
  }
  // Padded with the most significant bits of the end-of-string code (ones).
  if (held > 0) coded += static_cast<char>(((bits << (8 - held)) | ((1u << (8 - held)) - 1)) & 0xff);
  block += '\0';
  HpackInt(block, 0, 7, name.size());
  block.append(name);
  // 0x80 is the flag for a Huffman-coded string, and the length counts coded bytes, not letters.
  HpackInt(block, 0x80, 7, coded.size());
  block += coded;
}

std::string GrpcRequestBlock(std::string_view path, const Fields& extra) {
  std::string block;
  HpackLiteral(block, ":method", "POST");
  HpackLiteral(block, ":scheme", "http");
  HpackLiteral(block, ":path", path);
  HpackLiteral(block, ":authority", "localhost");
  HpackLiteral(block, "content-type", "application/grpc");
  HpackLiteral(block, "te", "trailers");
  for (const auto& [name, value] : extra) HpackLiteral(block, name, value);
  return block;
}

std::string GrpcMessage(std::string_view message) {
  std::string body(1, '\0');
  body += Word32(static_cast<uint32_t>(message.size()));
  body.append(message);
  return body;
}

std::string GrpcCall(uint32_t stream, std::string_view path, std::string_view message, const Fields& extra) {
  // Neither frame is split, so a block or message above the peer's maximum frame size goes out as
  // one oversized frame.
  return Frame(kHeaders, kEndHeaders, stream, GrpcRequestBlock(path, extra)) +
         Frame(kData, kEndStream, stream, GrpcMessage(message));
}

uint32_t ParsedFrame::ErrorCode() const {
  // GOAWAY's payload starts with the last stream id, four bytes, before the code.
  const size_t at = type == kGoAway ? 4 : 0;
  if (payload.size() < at + 4) return 0;
  uint32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) v = (v << 8) | static_cast<unsigned char>(payload[i]);
  return v;
}

std::optional<ParsedFrame> FrameParser::Next() {
  if (buffer_.size() < kFrameHeaderSize) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(buffer_[i])); };
  const size_t len = (byte(0) << 16) | (byte(1) << 8) | byte(2);
  // An incomplete frame stays in the buffer untouched, and its header is parsed again on the next
  // call.
  if (buffer_.size() < kFrameHeaderSize + len) return std::nullopt;
  ParsedFrame f;
  f.type = static_cast<uint8_t>(byte(3));
  f.flags = static_cast<uint8_t>(byte(4));
  f.stream = ((byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) & 0x7fffffffu;
  f.payload = buffer_.substr(kFrameHeaderSize, len);
  buffer_.erase(0, kFrameHeaderSize + len);
  return f;
}

std::optional<ParsedFrame> FrameReader::Read(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered frames come before the socket and before the ended check: one recv may bring
    // several, and those that arrived ahead of a close are still handed out.
    if (auto f = parser_.Next()) return f;
    if (ended_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (ready < 0) ended_ = true;
      continue;
    }
    char buf[16384];
    // MSG_DONTWAIT keeps a blocking socket from stalling past the limit should poll's readiness
    // turn out to be stale.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      parser_.Append(std::string_view(buf, static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ended_ = true;
    }
  }
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool Handshake(int fd, FrameReader& reader, std::chrono::milliseconds limit) {
  if (!WriteAll(fd, std::string(kPreface) + Settings())) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    auto f = reader.Read(left);
    if (!f) return false;
    // The server's acknowledgement of our own SETTINGS has the same type and may come first, so
    // the ACK flag tells the two apart.
    if (f->type == kSettings && !f->Has(kAck)) return WriteAll(fd, SettingsAck());
  }
}

}  // namespace oskel::testing::h2
