#pragma once

// Small text encodings and file reading shared by the platform layers.

#include <string>
#include <string_view>

namespace oskel::text {

// A double-quoted literal: quotes, backslashes and control bytes escaped
// (\n, \t, ... or \xNN), everything else as it is.
std::string Quote(std::string_view s);

// Standard base64 with padding.
std::string Base64(std::string_view bytes);
// Base64 with the URL alphabet and no padding.
std::string Base64Url(std::string_view bytes);

// Decodes %XX escapes; a '%' not followed by two hex digits is kept as it is.
std::string PercentDecode(std::string_view s);

// The whole file as bytes; false when it cannot be opened.
bool ReadFile(const std::string& path, std::string* out);

}  // namespace oskel::text
