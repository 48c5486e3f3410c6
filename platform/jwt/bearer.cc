#include "platform/jwt/bearer.h"

#include <algorithm>

#include "platform/text/text.h"

namespace oskel::jwt {
namespace {

bool IsBlank(unsigned char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') < 5; }  // " \t\n\v\f\r"

// The end of the field starting at `i` (the first blank or the end), with
// the field's dots added to *dots. Read 16 bytes at a time without a branch
// per byte, which the compiler turns into vector compares: the field is the
// token, hundreds of bytes on every call.
std::size_t FieldEnd(std::string_view text, std::size_t i, std::size_t* dots) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (; i + 16 <= n; i += 16) {
    unsigned char blank = 0, d = 0;
    for (std::size_t j = 0; j < 16; ++j) {
      blank |= IsBlank(p[i + j]);
      d += p[i + j] == '.';
    }
    if (blank) break;
    *dots += d;
  }
  for (; i < n && !IsBlank(p[i]); ++i) *dots += p[i] == '.';
  return i;
}

bool IsBearer(std::string_view scheme, bool ignoreCase) {
  constexpr std::string_view kBearer = "Bearer";
  if (!ignoreCase) return scheme == kBearer;
  return text::EqualsIgnoreCase(scheme, kBearer);
}

}  // namespace

BearerToken ParseBearer(std::string_view value, BearerRule rule) {
  BearerToken out;
  if (!rule.blankSeparatedFields) {
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos) {
      out.fault = BearerFault::kNoSeparator;
      return out;
    }
    if (!IsBearer(value.substr(0, space), rule.schemeIgnoresCase)) {
      out.fault = BearerFault::kOtherScheme;
      return out;
    }
    out.token = value.substr(space + 1);
    out.dots = static_cast<std::size_t>(std::count(out.token.begin(), out.token.end(), '.'));
    return out;
  }
  std::size_t i = 0;
  const std::size_t n = value.size();
  auto skipBlanks = [&] {
    while (i < n && IsBlank(static_cast<unsigned char>(value[i]))) ++i;
  };
  skipBlanks();
  std::size_t begin = i;
  while (i < n && !IsBlank(static_cast<unsigned char>(value[i]))) ++i;
  const std::string_view scheme = value.substr(begin, i - begin);
  skipBlanks();
  begin = i;
  i = FieldEnd(value, i, &out.dots);
  const std::string_view token = value.substr(begin, i - begin);
  skipBlanks();
  if (i != n) {
    out.fault = BearerFault::kOtherShape;
  } else if (!IsBearer(scheme, rule.schemeIgnoresCase)) {
    out.fault = BearerFault::kOtherScheme;
  } else {
    out.token = token;
  }
  if (!out) out.dots = 0;
  return out;
}

}  // namespace oskel::jwt
