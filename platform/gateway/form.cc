/*
 * Splits form text at '&' and decodes each name and value into the map. The first error ends the
 * parse, and pairs stored before it stay in the output.
 */
#include "platform/gateway/form.h"

namespace oskel::gateway {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view in, std::string* out, std::string* error) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size() || Hex(in[i + 1]) < 0 || Hex(in[i + 2]) < 0) {
        // substr stops at the end of the input, so a cut-off escape such as "%4" is reported as it
        // stands.
        std::string_view bad = in.substr(i, 3);
        *error = "invalid URL escape \"" + std::string(bad) + "\"";
        return false;
      }
      out->push_back(static_cast<char>(Hex(in[i + 1]) * 16 + Hex(in[i + 2])));
      // For "%41" the byte is 4 * 16 + 1 = 65, 'A'; this skips the two digits and the loop's own
      // step skips the '%'.
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

}  // namespace

bool ParseForm(std::string_view text, FormValues* out, std::string* error) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view pair =
        text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    // Tested before decoding, so an escaped "%3B" is still accepted as data.
    if (pair.find(';') != std::string_view::npos) {
      *error = "invalid semicolon separator in query";
      return false;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    // Without '=' the whole pair is the name and the value stays empty, so "a" equals "a=". Only
    // the first '=' splits: "a=b=c" gives "b=c".
    if (!Unescape(pair.substr(0, eq), &key, error)) return false;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), &value, error)) return false;
    (*out)[key].push_back(std::move(value));
  }
  return true;
}

}  // namespace oskel::gateway
