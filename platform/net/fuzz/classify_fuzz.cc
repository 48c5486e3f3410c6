// Fuzzes the one-port splitter's decision from a connection's first bytes
// (Classify), as it sees them: every prefix of the input in turn, as more
// bytes arrive. A decision, once made, is the one every longer prefix gets
// (the splitter acts on the first); HTTP/2 is only ever decided on the whole
// preface, HTTP/1 only on a method and its space.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/net/h2_wire.h"
#include "platform/net/splitter.h"

namespace net = oskel::net;

namespace {

[[noreturn]] void Fail(const char* what, std::size_t at) {
  std::fprintf(stderr, "classify_fuzz: %s (at %zu bytes)\n", what, at);
  std::abort();
}

bool StartsWithMethod(std::string_view s) {
  static constexpr std::array<std::string_view, 9> kMethods = {"GET ",     "POST ",  "PUT ",     "DELETE ", "HEAD ",
                                                               "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  for (std::string_view m : kMethods)
    if (s.substr(0, m.size()) == m) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  net::Protocol decided = net::Protocol::kUndecided;
  for (std::size_t n = 0; n <= size; ++n) {
    const std::string_view first = all.substr(0, n);
    const net::Protocol p = net::Classify(first);
    if (decided != net::Protocol::kUndecided) {
      if (p != decided) Fail("a decision changed with more bytes", n);
      continue;
    }
    switch (p) {
      case net::Protocol::kUndecided:
        // Undecided only while the bytes could still become the preface
        // with its SETTINGS frame, or a method.
        if (n >= net::h2::kPreface.size() + net::h2::kFrameHeader + net::kMaxSettingsPayload)
          Fail("undecided past the preface and the largest SETTINGS frame", n);
        break;
      case net::Protocol::kHttp2:
        if (first.substr(0, net::h2::kPreface.size()) != net::h2::kPreface || n < net::h2::kPreface.size() + net::h2::kFrameHeader)
          Fail("HTTP/2 without the whole preface and a frame header", n);
        break;
      case net::Protocol::kHttp1:
        if (!StartsWithMethod(first)) Fail("HTTP/1 without a method", n);
        break;
      case net::Protocol::kOther:
        if (n == 0) Fail("no bytes decided", n);
        break;
    }
    decided = p;
  }
  return 0;
}
