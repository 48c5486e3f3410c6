/*
 * Turns schema names into code identifiers in a single left-to-right pass. The descriptor
 * functions feed CamelCase a field or oneof name as it stands, and a message name with its package
 * cut off.
 */
#include "platform/validate/names.h"

#include <google/protobuf/descriptor.h>

namespace oskel::validation {
namespace {
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string CamelCase(std::string_view s) {
  std::string b;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && i + 1 < s.size() && Lower(s[i + 1])) {
      // ".x" drops the dot; the letter is upper-cased below.
    } else if (c == '.') {
      b += '_';
    } else if (c == '_' && (i == 0 || s[i - 1] == '.')) {
      // An X stands in for the leading underscore, so "_name" becomes "XName".
      b += 'X';
    } else if (c == '_' && i + 1 < s.size() && Lower(s[i + 1])) {
      // "_x" drops the underscore.
    } else if (Digit(c)) {
      b += c;
    } else {
      if (Lower(c)) c = static_cast<char>(c - 'a' + 'A');
      b += c;
      for (; i + 1 < s.size() && Lower(s[i + 1]); ++i) b += s[i + 1];
    }
  }
  return b;
}

std::string MessageCodeName(const google::protobuf::Descriptor* d) {
  const std::string& pkg = d->file()->package();
  std::string_view full = d->full_name();
  // The extra 1 removes the dot: package "a.b" cuts "a.b.Outer.Inner" to "Outer.Inner", which then
  // becomes "Outer_Inner".
  if (!pkg.empty()) full.remove_prefix(pkg.size() + 1);
  return CamelCase(full);
}

std::string FieldCodeName(const google::protobuf::FieldDescriptor* f) { return CamelCase(f->name()); }

std::string OneofCodeName(const google::protobuf::OneofDescriptor* o) { return CamelCase(o->name()); }

}  // namespace oskel::validation
