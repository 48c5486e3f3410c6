// application/x-www-form-urlencoded parsing (query strings and form bodies).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::gateway {

// Parameter name -> values in order of appearance. Keys are kept sorted so
// that binding is deterministic.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Parses "a=1&b=x+y&a=2" into `out` (appending to what it holds). Pairs are
// separated by '&'; '+' is a blank; percent escapes are decoded. Returns false
// with a message such as `invalid URL escape "%zz"` on a malformed escape, or
// "invalid semicolon separator in query" for a ';'.
bool ParseForm(std::string_view text, FormValues* out, std::string* error);

}  // namespace oskel::gateway
