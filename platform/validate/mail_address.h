#pragma once

// A parser for one e-mail address in RFC 5322 address syntax: a bare
// addr-spec ("a@example.com", optionally followed by a comment) or a display
// name followed by the addr-spec in angle brackets ("Ann <a@example.com>").
// Groups, domain literals and encoded words are not accepted.

#include <string>
#include <string_view>

namespace oskel::validation {

struct MailAddress {
  std::string name;     // display name, unquoted; empty when none
  std::string address;  // local part (unquoted) "@" domain
};

// Parses exactly one address. On failure returns false and sets *error to a
// text beginning "mail: ".
bool ParseMailAddress(std::string_view text, MailAddress* out, std::string* error);

}  // namespace oskel::validation
