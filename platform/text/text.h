#pragma once

// Small text encodings, ASCII case, trimming and file reading shared by
// the platform layers.

#include <string>
#include <string_view>
#include <vector>

namespace oskel::text {

// A double-quoted literal: quotes, backslashes and control bytes escaped
// (\n, \t, ... or \xNN), everything else as it is.
std::string Quote(std::string_view s);

// Like Quote, but bytes of well-formed UTF-8 sequences are kept and a byte
// that is not part of one is written \xNN, so the result is always UTF-8.
std::string QuoteUtf8(std::string_view s);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view s);

// The parts joined by `sep`.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Standard base64 with padding.
std::string Base64(std::string_view bytes);
// Base64 with the URL alphabet and no padding.
std::string Base64Url(std::string_view bytes);

// Decode base64 of the standard or the URL alphabet into *out. Padding is
// optional, but when present the text is a whole number of 4-character
// groups. False on any other character, or when the last group holds a
// single character.
bool DecodeBase64(std::string_view in, std::string* out);
bool DecodeBase64Url(std::string_view in, std::string* out);

// How a base64 text may be written. The defaults are the standard alphabet
// with optional padding (DecodeBase64); other readers relax or tighten one
// rule each, for the text they read.
struct Base64Rules {
  enum class Alphabet {
    kStandard,  // '+' and '/'
    kUrl,       // '-' and '_'
    kEither,    // both pairs, even mixed in one text
  };
  enum class Padding {
    kGroups,   // optional; when present, at most two '=' and whole 4-character groups
    kAny,      // any number of trailing '=', groups not checked
    kRefused,  // none: '=' is not a character of the text
  };
  Alphabet alphabet = Alphabet::kStandard;
  Padding padding = Padding::kGroups;
  // Line breaks and spaces anywhere are skipped ("\n", "\r", " ").
  bool skip_line_breaks = false;
  // The unused low bits of the last character must be zero, so that each
  // text has exactly one decoding.
  bool canonical = false;
};

// Decodes `in` under `rules` into *out. False on a character outside the
// alphabet, padding the rules refuse, a last group of a single character,
// or (canonical) unused bits that are set; *out is then unspecified.
bool DecodeBase64(std::string_view in, const Base64Rules& rules, std::string* out);

// ASCII case: 'A'..'Z' fold to 'a'..'z', every other byte stays as it is
// (the C locale's std::tolower, without the locale).
char ToLower(char c);
std::string ToLower(std::string_view s);
char ToUpper(char c);
std::string ToUpper(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Orders `a` and `b` byte by byte as if both were lower-cased, without
// making either: negative, zero or positive, as std::string_view::compare.
int CompareIgnoreCase(std::string_view a, std::string_view b);
// A transparent less-than by CompareIgnoreCase: a map keyed by it is found by
// any spelling of a key and by a std::string_view, without a copy.
struct LessIgnoreCase {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return CompareIgnoreCase(a, b) < 0; }
};

// Blanks: the optional white space of HTTP and W3C headers.
inline constexpr std::string_view kBlanks = " \t";
// White space: std::isspace in the C locale.
inline constexpr std::string_view kWhitespace = " \t\n\v\f\r";

// `s` without the leading / trailing / leading and trailing bytes of `chars`.
std::string_view TrimLeft(std::string_view s, std::string_view chars = kBlanks);
std::string_view TrimRight(std::string_view s, std::string_view chars = kBlanks);
std::string_view Trim(std::string_view s, std::string_view chars = kBlanks);

// Decodes %XX escapes; a '%' not followed by two hex digits is kept as it is.
std::string PercentDecode(std::string_view s);

// The whole file as bytes; false when it cannot be opened or read (a
// folder cannot), and then `why` (when given) holds the system's reason,
// such as "No such file or directory".
bool ReadFile(const std::string& path, std::string* out, std::string* why);
bool ReadFile(const std::string& path, std::string* out);

}  // namespace oskel::text
