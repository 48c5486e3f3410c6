#pragma once

// Small text encodings shared by the platform layers.

#include <string>
#include <string_view>

namespace oskel::text {

// A double-quoted literal: quotes, backslashes and control bytes escaped
// (\n, \t, ... or \xNN), everything else as it is.
std::string Quote(std::string_view s);

// Standard base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace oskel::text
