#pragma once
// Bytes as text for wire-form checks: "0a 02 63 31", two lower-case hex
// digits a byte, one space between bytes.

#include <string>

namespace oskel::testing {

inline std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace oskel::testing
