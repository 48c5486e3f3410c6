#pragma once

// Small text encodings and file reading shared by the platform layers.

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

// Decodes %XX escapes; a '%' not followed by two hex digits is kept as it is.
std::string PercentDecode(std::string_view s);

// The whole file as bytes; false when it cannot be opened.
bool ReadFile(const std::string& path, std::string* out);

}  // namespace oskel::text
