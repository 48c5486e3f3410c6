/*
 * Checks one enum number against the constant, the two lists and the declared values, in that
 * order. Each failure goes through the sink, whose result tells whether to return at once or go on
 * to the next rule.
 */
#include <google/protobuf/descriptor.h>

#include <algorithm>

#include "platform/validate/format.h"
#include "platform/validate/rules.h"

namespace oskel::validation {

void CheckEnum(const ValueRef& v, const validate::EnumRules& r, bool all, Failures& out) {
  const FailureSink fail(all, out);
  const int val = ReadEnum(v);
  auto num = [](int x) { return std::to_string(x); };
  if (r.has_const_() && val != r.const_() && fail("value must equal " + std::to_string(r.const_()))) return;
  if (r.in_size() > 0 && std::find(r.in().begin(), r.in().end(), val) == r.in().end()) {
    std::vector<int> in(r.in().begin(), r.in().end());
    if (fail("value must be in list " + format::List(in, num))) return;
  }
  if (r.not_in_size() > 0 && std::find(r.not_in().begin(), r.not_in().end(), val) != r.not_in().end()) {
    std::vector<int> not_in(r.not_in().begin(), r.not_in().end());
    if (fail("value must not be in list " + format::List(not_in, num))) return;
  }
  // Works on the raw number, since an open enum field can hold one that its type doesn't declare.
  if (r.defined_only() && v.field->enum_type()->FindValueByNumber(val) == nullptr)
    fail("value must be one of the defined enum values");
}

}  // namespace oskel::validation
