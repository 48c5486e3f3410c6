/*
 * Turns numbers and strings into the text used in reasons and counts characters in UTF-8. Float
 * and Float32 let std::to_chars find the shortest digits that read back to the same value, and
 * FromScientific then only moves the decimal point. RuneCount works on raw bytes and accepts
 * malformed input.
 */
#include "platform/validate/format.h"

#include "platform/text/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace oskel::validation::format {
namespace {

// Rewrites the shortest scientific form "d.ddde±x" the way %v prints a
// float: plain decimal for exponents in [-4, 21), else "d.ddde±xx".
std::string FromScientific(const char* begin, const char* end) {
  std::string s(begin, end);
  // These forms have no exponent, so std::stoi below would throw on them.
  if (s == "inf") return "+Inf";
  if (s == "-inf") return "-Inf";
  if (s == "nan" || s == "-nan") return "NaN";
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.erase(0, 1);
  auto epos = s.find('e');
  std::string mant = s.substr(0, epos);
  int exp = std::stoi(s.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  if (exp < -4 || exp >= 21) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char buf[16];
    std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += buf;
  } else if (exp < 0) {
    // For 1.2e-04 the digits are "12" and exp is -4, so three zeros go in front: 0.00012.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    // intlen is the number of digits before the point. 1.5e+03 has two digits for four places and
    // is padded to 1500; 1.2345e+03 is split into 1234.5.
    size_t intlen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intlen) {
      out = digits + std::string(intlen - digits.size(), '0');
    } else {
      out = digits.substr(0, intlen) + "." + digits.substr(intlen);
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace

std::string Float(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return FromScientific(buf, r.ptr);
}

std::string Float32(float v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // The float overload is needed here: widened to double, 0.1f would print as 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return FromScientific(buf, r.ptr);
}

std::string Quote(std::string_view s) { return text::Quote(s); }

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // Rejects overlong forms after E0 and surrogates after ED. len then stays 1, so ED A0 80
      // counts as three characters.
      bool ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
      if (ok) len = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      bool ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
      if (ok) len = 4;
    }
    i += len;
    ++n;
  }
  return n;
}

}  // namespace oskel::validation::format
