// Host-name format check used by the e-mail and hostname string rules.

#include <locale.h>
#include <wctype.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/validate/rules.h"

namespace oskel::validation {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

ErrorPtr Err(std::string text) { return std::make_shared<TextError>(std::move(text)); }

// Decodes one UTF-8 character at s[i]; a byte that does not begin a valid
// sequence decodes as U+FFFD and takes one byte.
char32_t Decode(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  *len = 1;
  if (c < 0x80) return c;
  // Lead bytes C0 and C1 are left out because they could only spell ASCII characters in two bytes.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    *len = 2;
    // For C3 A9 the lead byte gives 3 << 6 = 192 and the second adds 41, so the result is 233,
    // U+00E9.
    return static_cast<char32_t>(((c & 0x1F) << 6) | (b(i + 1) & 0x3F));
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    unsigned char c1 = b(i + 1);
    // Overlong forms and surrogates. *len is still 1 here, so the caller moves on by one byte and
    // tries again from the next.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return kReplacement;
    *len = 3;
    return static_cast<char32_t>(((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F));
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    unsigned char c1 = b(i + 1);
    // The F0 test catches overlong forms, the F4 test values above U+10FFFF.
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return kReplacement;
    *len = 4;
    return static_cast<char32_t>(((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                                 (b(i + 3) & 0x3F));
  }
  return kReplacement;
}

// The replacement character takes three bytes, so one malformed input byte grows to three when it
// is decoded and encoded again.
void Encode(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The process's locale is never consulted: the Unicode tables come from the
// C.UTF-8 locale, made once.
locale_t Utf8Locale() {
  // A function-local static, so concurrent first calls create it once. It is never freed, and a
  // failed newlocale is remembered as null.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = Utf8Locale();
  // Without the locale only ASCII letters are lowered; other characters pass unchanged.
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

bool Printable(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) return false;
  if (r < 0x7F) return true;
  // Spaces other than the ASCII blank and invisible format characters print
  // as escapes.
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x2064) || r == 0x3000 || r == 0xFEFF || r == 0xAD)
    return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  locale_t loc = Utf8Locale();
  // Without the locale every character beyond ASCII counts as unprintable and is shown as an
  // escape.
  return loc != static_cast<locale_t>(nullptr) && iswprint_l(static_cast<wint_t>(r), loc);
}

// One character as a double-quoted string with escapes.
std::string QuoteRune(char32_t r) {
  std::string out = "\"";
  char buf[16];
  switch (r) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default:
      if (Printable(r)) {
        Encode(r, out);
      } else if (r < 0x80) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
        out += buf;
      } else if (r < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
        out += buf;
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
        out += buf;
      }
  }
  out += '"';
  return out;
}

}  // namespace

// Lowers the whole name first, then tests it part by part between dots. Returns null when the name
// is accepted, else the first rule that fails.
ErrorPtr CheckHostnameFormat(const std::string& host) {
  std::string_view trimmed = host;
  // Drops one dot only, so "a.b." passes like "a.b" while "a.." still ends in an empty part and
  // fails.
  if (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  std::string s;
  s.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    size_t len;
    char32_t r = Decode(trimmed, i, &len);
    Encode(Lower(r), s);
    i += len;
  }
  // Measures host as given, in bytes and including a trailing dot, not the lowered copy.
  if (host.size() > 253) return Err("hostname cannot exceed 253 characters");

  size_t start = 0;
  // The exit test sits at the bottom so that the last part, which has no dot after it, is checked
  // too. An empty host yields one empty part and is rejected.
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part =
        std::string_view(s).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Lengths are bytes of the lowered text. This test must come first, since front() and back()
    // below need a non-empty part.
    if (part.empty() || part.size() > 63) return Err("hostname part must be non-empty and cannot exceed 63 characters");
    if (part.front() == '-') return Err("hostname parts cannot begin with hyphens");
    if (part.back() == '-') return Err("hostname parts cannot end with hyphens");
    for (size_t i = 0; i < part.size();) {
      size_t len;
      char32_t r = Decode(part, i, &len);
      // Capitals need no case here because s is already lowered; the error therefore shows the
      // lowered character.
      if (!((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-'))
        return Err("hostname parts can only contain alphanumeric characters or hyphens, got " + QuoteRune(r));
      i += len;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return nullptr;
}

}  // namespace oskel::validation
