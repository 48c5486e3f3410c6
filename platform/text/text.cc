/*
 * Stateless helpers for quoting, UTF-8 checks, base64, ASCII case, trimming, percent decoding and
 * reading files. QuoteUtf8 relies on IsValidUtf8 to decide which high bytes stay as they are. Both
 * base64 encoders share one bit-packing loop, and the short decoders forward to the one that takes
 * rules. The trim functions return views into the caller's text, so that text must outlive the
 * result.
 */
#include "platform/text/text.h"

#include <cerrno>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace oskel::text {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned matters: as a negative char, a byte from 0x80 up would pass the `c < 0x20` test and
  // be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    // The lead byte gives the length and the top bits of the code point. 0x80 to 0xBF are
    // continuation bytes, 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards would
    // exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    // Must come before the loop, which reads len - 1 bytes past i.
    if (i + static_cast<size_t>(len) > n) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 9F BF yields 0x7FF, which fits in two bytes, and
    // ED A0 80 yields the surrogate 0xD800.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

std::string QuoteUtf8(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Keep a well-formed multi-byte sequence, escape a stray byte.
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // The length is only a guess from the lead byte; IsValidUtf8 settles it. On failure just
      // this byte is escaped and the scan resumes at the next one, so a valid sequence after a
      // stray byte survives.
      if (len > 1 && i + len <= s.size() && IsValidUtf8(s.substr(i, len))) {
        out.append(s.substr(i, len));
        i += len;
        continue;
      }
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out.append(buf);
      ++i;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Tests the index, not whether `out` is empty, so an empty first part still gets its
    // separator: "" and "b" joined by "." give ".b".
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

namespace {

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of three bytes: 4 bytes reserve 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  unsigned buf = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Old bits are left to shift out at the top; only the low `bits` bits still count, and the
    // 0x3F mask drops the rest.
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(buf >> bits) & 0x3F];
    }
  }
  // Left-aligns the leftover bits in a last character: "f" (0x66) emits 25, 'Z', then its
  // remaining bits 10 become 100000, 'g', giving "Zg".
  if (bits > 0) out += alphabet[(buf << (6 - bits)) & 0x3F];
  if (pad)
    while (out.size() % 4) out += '=';
  return out;
}

}  // namespace

std::string Base64(std::string_view in) {
  return Encode(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string Base64Url(std::string_view in) {
  return Encode(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

namespace {

int B64Value(char c, Base64Rules::Alphabet alphabet) {
  using A = Base64Rules::Alphabet;
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // kEither makes both flags true, so each pair is accepted.
  const bool standard = alphabet != A::kUrl, url = alphabet != A::kStandard;
  if ((standard && c == '+') || (url && c == '-')) return 62;
  if ((standard && c == '/') || (url && c == '_')) return 63;
  return -1;
}

}  // namespace

bool DecodeBase64(std::string_view in, const Base64Rules& rules, std::string* out) {
  // Declared outside the block because `in` is pointed at it and read until the end.
  std::string kept;
  if (rules.skip_line_breaks) {
    for (char c : in)
      if (c != '\n' && c != '\r' && c != ' ') kept += c;
    in = kept;
  }
  out->clear();
  size_t n = in.size();
  while (n > 0 && in[n - 1] == '=') --n;
  // Counts trailing '=' only; one in the middle stays in the text and fails in B64Value.
  const size_t padding = in.size() - n;
  switch (rules.padding) {
    case Base64Rules::Padding::kGroups:
      // "Zm8=" passes with 4 characters; "Zm8==" fails because 5 is not a multiple of 4.
      if (padding > 2 || (padding > 0 && in.size() % 4 != 0)) return false;
      break;
    case Base64Rules::Padding::kAny: break;
    case Base64Rules::Padding::kRefused:
      if (padding > 0) return false;
      break;
  }
  unsigned buf = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = B64Value(in[i], rules.alphabet);
    if (v < 0) return false;
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((buf >> bits) & 0xFF));
    }
  }
  // A last group of 4, 3 or 2 characters leaves 0, 2 or 4 bits; a lone one leaves 6, too few for a
  // byte.
  if (bits >= 6) return false;  // a last group of one character
  // "Zm8" and "Zm9" both decode to "fo", but '9' is 61, whose low two bits are 01, so canonical
  // refuses it.
  return !rules.canonical || bits == 0 || (buf & ((1u << bits) - 1)) == 0;
}

bool DecodeBase64(std::string_view in, std::string* out) { return DecodeBase64(in, Base64Rules{}, out); }

bool DecodeBase64Url(std::string_view in, std::string* out) {
  return DecodeBase64(in, Base64Rules{.alphabet = Base64Rules::Alphabet::kUrl}, out);
}

char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

int CompareIgnoreCase(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so 0xE4 sorts after 'a' even where char is signed.
    const auto x = static_cast<unsigned char>(ToLower(a[i]));
    const auto y = static_cast<unsigned char>(ToLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  return true;
}

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  // When every byte is trimmed the result is npos, and substr(npos) would throw.
  const size_t b = s.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  const size_t e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string_view Trim(std::string_view s, std::string_view chars) { return TrimLeft(TrimRight(s, chars), chars); }

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound keeps both digits inside the text, so a trailing "%4" is copied as it is. Checking
    // the digits first also means std::stoi cannot throw.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // The loop's own increment skips the third character. Decoded output is not scanned again:
      // "%2541" becomes "%41".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Collects into a local string and assigns *out only after end of file, so a failure leaves the
// caller's value untouched.
bool ReadFile(const std::string& path, std::string* out, std::string* why) {
  auto fail = [why](int err) {
    if (why) *why = std::system_category().message(err);
    return false;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string data;
  char buf[16384];
  while (true) {
    // Opening a folder read-only can succeed, in which case the error appears here. A read
    // interrupted by a signal (EINTR) is simply repeated.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
  }
  ::close(fd);
  *out = std::move(data);
  return true;
}

bool ReadFile(const std::string& path, std::string* out) { return ReadFile(path, out, nullptr); }

}  // namespace oskel::text
