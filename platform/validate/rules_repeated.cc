/*
 * Checks the size of repeated and map fields, and the uniqueness of list elements. Both public
 * functions read the size through reflection and pass it with their bounds and nouns to Counts,
 * which adds at most one failure. For unique lists, CheckRepeated then turns elements into text
 * keys and looks for a key already seen.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <set>

#include "platform/validate/rules.h"

namespace oskel::validation {
namespace {

namespace pb = google::protobuf;

// Count bounds shared by lists ("item(s)") and maps ("pair(s)").
void Counts(size_t n, bool has_min, uint64_t min, bool has_max, uint64_t max, const std::string& one,
            const std::string& many, Failures& out) {
  // Equal bounds read as an exact count: with both at 2, three items give "value must contain
  // exactly 2 item(s)".
  if (has_min && has_max && min == max) {
    if (n != min) out.push_back({"value must contain exactly " + std::to_string(min) + " " + one, nullptr});
  } else if (has_min && has_max) {
    if (n < min || n > max)
      out.push_back({"value must contain between " + std::to_string(min) + " and " + std::to_string(max) + " " +
                         many + ", inclusive",
                     nullptr});
  } else if (has_min && n < min) {
    out.push_back({"value must contain at least " + std::to_string(min) + " " + one, nullptr});
  } else if (has_max && n > max) {
    out.push_back({"value must contain no more than " + std::to_string(max) + " " + one, nullptr});
  }
}

// A comparable text form of element i, for the uniqueness check.
std::string Key(const pb::Message& m, const pb::FieldDescriptor* f, int i) {
  // The keys are compared within one field, whose elements share a type, so the text forms of
  // different types can't meet. Enum elements go by number, which also covers undeclared values.
  const auto* r = m.GetReflection();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: return "s" + r->GetRepeatedString(m, f, i);
    case pb::FieldDescriptor::CPPTYPE_INT32: return std::to_string(r->GetRepeatedInt32(m, f, i));
    case pb::FieldDescriptor::CPPTYPE_INT64: return std::to_string(r->GetRepeatedInt64(m, f, i));
    case pb::FieldDescriptor::CPPTYPE_UINT32: return std::to_string(r->GetRepeatedUInt32(m, f, i));
    case pb::FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetRepeatedUInt64(m, f, i));
    case pb::FieldDescriptor::CPPTYPE_FLOAT: return std::to_string(r->GetRepeatedFloat(m, f, i));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: return std::to_string(r->GetRepeatedDouble(m, f, i));
    case pb::FieldDescriptor::CPPTYPE_BOOL: return r->GetRepeatedBool(m, f, i) ? "t" : "f";
    case pb::FieldDescriptor::CPPTYPE_ENUM: return std::to_string(r->GetRepeatedEnumValue(m, f, i));
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: return r->GetRepeatedMessage(m, f, i).SerializeAsString();
  }
  return {};
}

}  // namespace

void CheckRepeated(const pb::Message& m, const pb::FieldDescriptor* f, const validate::RepeatedRules& r, bool,
                   Failures& out) {
  size_t n = static_cast<size_t>(m.GetReflection()->FieldSize(m, f));
  // A minimum of 0 is no bound: {min_items: 0, max_items: 3} reads "no more than 3".
  Counts(n, r.has_min_items() && r.min_items() > 0, r.min_items(), r.has_max_items(), r.max_items(), "item(s)",
         "items", out);
  // The set refuses a key it already holds. The loop ends there, so ["a", "a", "a"] yields one
  // failure, found at index 1.
  if (r.unique()) {
    std::set<std::string> seen;
    for (size_t i = 0; i < n; ++i) {
      if (!seen.insert(Key(m, f, static_cast<int>(i))).second) {
        out.push_back({"repeated value must contain unique items", nullptr});
        break;
      }
    }
  }
}

void CheckMapCounts(const pb::Message& m, const pb::FieldDescriptor* f, const validate::MapRules& r, bool,
                    Failures& out) {
  // Reflection presents a map as a repeated field of entries, so this is the number of pairs. A
  // minimum of 0 is again dropped: bounds of 0 and 0 read "no more than 0", not "exactly 0".
  size_t n = static_cast<size_t>(m.GetReflection()->FieldSize(m, f));
  Counts(n, r.has_min_pairs() && r.min_pairs() > 0, r.min_pairs(), r.has_max_pairs(), r.max_pairs(), "pair(s)",
         "pairs", out);
}

}  // namespace oskel::validation
