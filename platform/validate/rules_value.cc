/*
 * Routes a single value to the checker for its rule kind, and supplies the readers those checkers
 * use. CheckValue compares the rule kind with the field's type first, because reflection getters
 * demand the matching type. The readers hide whether the value is a plain field or a list element,
 * and the integer and floating-point ones also hide its width.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "platform/validate/rules.h"

namespace oskel::validation {
namespace {
namespace pb = google::protobuf;
const pb::Reflection* R(const ValueRef& v) { return v.msg->GetReflection(); }
}  // namespace

// Serves string and bytes fields alike. A negative index selects the singular getter; otherwise
// the index must lie within the list.
std::string ReadString(const ValueRef& v) {
  return v.index < 0 ? R(v)->GetString(*v.msg, v.field) : R(v)->GetRepeatedString(*v.msg, v.field, v.index);
}

int64_t ReadInt(const ValueRef& v) {
  // The sint32 and sfixed32 types also report this C++ type, so two branches cover the signed
  // integer types.
  if (v.field->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32)
    return v.index < 0 ? R(v)->GetInt32(*v.msg, v.field) : R(v)->GetRepeatedInt32(*v.msg, v.field, v.index);
  return v.index < 0 ? R(v)->GetInt64(*v.msg, v.field) : R(v)->GetRepeatedInt64(*v.msg, v.field, v.index);
}

// Unsigned values have a reader of their own because the upper half of uint64, such as
// 18446744073709551615, doesn't fit in int64_t.
uint64_t ReadUint(const ValueRef& v) {
  if (v.field->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT32)
    return v.index < 0 ? R(v)->GetUInt32(*v.msg, v.field) : R(v)->GetRepeatedUInt32(*v.msg, v.field, v.index);
  return v.index < 0 ? R(v)->GetUInt64(*v.msg, v.field) : R(v)->GetRepeatedUInt64(*v.msg, v.field, v.index);
}

double ReadDouble(const ValueRef& v) {
  if (v.field->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT)
    return v.index < 0 ? R(v)->GetFloat(*v.msg, v.field) : R(v)->GetRepeatedFloat(*v.msg, v.field, v.index);
  // Both widths come back as double, which holds a float exactly.
  return v.index < 0 ? R(v)->GetDouble(*v.msg, v.field) : R(v)->GetRepeatedDouble(*v.msg, v.field, v.index);
}

bool ReadBool(const ValueRef& v) {
  return v.index < 0 ? R(v)->GetBool(*v.msg, v.field) : R(v)->GetRepeatedBool(*v.msg, v.field, v.index);
}

int ReadEnum(const ValueRef& v) {
  // These getters return the plain number, so an undeclared value reaches the rules unchanged.
  return v.index < 0 ? R(v)->GetEnumValue(*v.msg, v.field) : R(v)->GetRepeatedEnumValue(*v.msg, v.field, v.index);
}

void CheckValue(const ValueRef& v, const validate::FieldRules& rules, bool all, Failures& out) {
  using T = validate::FieldRules;
  switch (rules.type_case()) {
    case T::kEnum:
      if (v.field->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM) CheckEnum(v, rules.enum_(), all, out);
      return;
    case T::kString:
      // Strings and bytes share one C++ type, so the protobuf type has to tell them apart.
      if (v.field->type() == pb::FieldDescriptor::TYPE_STRING) CheckString(v, rules.string(), all, out);
      return;
    case T::kBytes:
      if (v.field->type() == pb::FieldDescriptor::TYPE_BYTES) CheckBytes(v, rules.bytes(), all, out);
      return;
    case T::kBool:
      if (v.field->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL) CheckBool(v, rules.bool_(), all, out);
      return;
    case T::kFloat: case T::kDouble: case T::kInt32: case T::kInt64: case T::kUint32: case T::kUint64:
    case T::kSint32: case T::kSint64: case T::kFixed32: case T::kFixed64: case T::kSfixed32: case T::kSfixed64:
      // The whole rule message is passed on, since CheckNumber switches on the kind again to
      // choose the C++ type.
      CheckNumber(v, rules, all, out);
      return;
    default:
      // Message-level kinds (repeated, map, any, duration, timestamp) are
      // handled by the engine; nothing to check on a scalar here.
      return;
  }
}

}  // namespace oskel::validation
