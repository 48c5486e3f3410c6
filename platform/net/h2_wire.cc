/*
 * Builds HTTP/2 frames as byte strings: the GOAWAY and RST_STREAM builders write big-endian
 * payloads, which Frame puts behind a header.
 */
#include "platform/net/h2_wire.h"

namespace oskel::net::h2 {
namespace {

void Put32(std::string& s, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) s += static_cast<char>((v >> shift) & 0xff);
}

}  // namespace

std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  f.reserve(kFrameHeader + payload.size());
  // Only 24 bits of length go out, so payloads must stay below 2^24 bytes; GOAWAY's 8 give 00 00
  // 08.
  for (int shift : {16, 8, 0}) f += static_cast<char>((payload.size() >> shift) & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  // The top bit is reserved and sent as zero.
  Put32(f, stream & 0x7fffffffu);
  f.append(payload);
  return f;
}

std::string GoAwayFrame(std::uint32_t last_stream, std::uint32_t error) {
  std::string payload;
  Put32(payload, last_stream & 0x7fffffffu);
  Put32(payload, error);
  // Stream 0, as GOAWAY concerns the whole connection.
  return Frame(kGoAway, 0, 0, payload);
}

std::string RstStreamFrame(std::uint32_t stream, std::uint32_t error) {
  std::string payload;
  Put32(payload, error);
  return Frame(kRstStream, 0, stream, payload);
}

}  // namespace oskel::net::h2
