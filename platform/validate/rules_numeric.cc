/*
 * Checks numbers and bools against their rules. CheckNumber picks the rule set, confirms that the
 * field has exactly that protobuf type, and hands the value in its own C++ type to one template,
 * which tests the constant, then the bounds, then the lists. CheckBool has a single rule and needs
 * no such machinery.
 */
#include <google/protobuf/descriptor.h>

#include <algorithm>

#include "platform/validate/format.h"
#include "platform/validate/rules.h"

namespace oskel::validation {
namespace {

template <typename T>
std::string Text(T v) {
  if constexpr (std::is_same_v<T, float>) {
    return format::Float32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return format::Float(v);
  } else {
    return std::to_string(v);
  }
}

// Bounds, then membership, as every numeric rule kind reads them.
template <typename Rules, typename T>
void Numeric(const Rules& r, T val, bool all, Failures& out) {
  // A zero value skips the constant, bounds and lists alike when ignore_empty is set.
  if (r.ignore_empty() && val == T{}) return;
  const FailureSink fail(all, out);
  if (r.has_const_() && val != r.const_() && fail("value must equal " + Text<T>(r.const_()))) return;

  // Presence is kept apart from the values because an unset bound reads as 0, which is also a
  // legal bound. If lt is set, lte is not consulted; in the same way gt hides gte.
  bool has_lt = r.has_lt(), has_lte = r.has_lte(), has_gt = r.has_gt(), has_gte = r.has_gte();
  T lt = r.lt(), lte = r.lte(), gt = r.gt(), gte = r.gte();
  bool failed = false;
  std::string reason;
  if (has_lt) {
    if (has_gt) {
      // The order of the two bounds chooses the meaning. With gt 0 and lt 10 the value must lie
      // between them, so 0 and 10 both fail.
      if (lt > gt) {
        failed = val <= gt || val >= lt;
        reason = "value must be inside range (" + Text(gt) + ", " + Text(lt) + ")";
      } else {
        // With lt 5 and gt 10 the range is a gap to stay out of: 4 and 11 pass, while 5, 7 and 10
        // fail.
        failed = val >= lt && val <= gt;
        reason = "value must be outside range [" + Text(lt) + ", " + Text(gt) + "]";
      }
    } else if (has_gte) {
      if (lt > gte) {
        failed = val < gte || val >= lt;
        reason = "value must be inside range [" + Text(gte) + ", " + Text(lt) + ")";
      } else {
        // The gap is half open here: lt 5 and gte 10 reject 5 to 9 but accept 10.
        failed = val >= lt && val < gte;
        reason = "value must be outside range [" + Text(lt) + ", " + Text(gte) + ")";
      }
    } else {
      failed = val >= lt;
      reason = "value must be less than " + Text(lt);
    }
  } else if (has_lte) {
    if (has_gt) {
      if (lte > gt) {
        failed = val <= gt || val > lte;
        reason = "value must be inside range (" + Text(gt) + ", " + Text(lte) + "]";
      } else {
        failed = val > lte && val <= gt;
        reason = "value must be outside range (" + Text(lte) + ", " + Text(gt) + "]";
      }
    } else if (has_gte) {
      if (lte > gte) {
        failed = val < gte || val > lte;
        reason = "value must be inside range [" + Text(gte) + ", " + Text(lte) + "]";
      } else {
        failed = val > lte && val < gte;
        reason = "value must be outside range (" + Text(lte) + ", " + Text(gte) + ")";
      }
    } else {
      failed = val > lte;
      reason = "value must be less than or equal to " + Text(lte);
    }
  } else if (has_gt) {
    failed = val <= gt;
    reason = "value must be greater than " + Text(gt);
  } else if (has_gte) {
    failed = val < gte;
    reason = "value must be greater than or equal to " + Text(gte);
  }
  // The bounds add at most one failure, however many of them are set, because the branches above
  // settle on a single reason.
  if (failed && fail(reason)) return;

  auto text = [](T x) { return Text(x); };
  if (r.in_size() > 0 && std::find(r.in().begin(), r.in().end(), val) == r.in().end() &&
      fail("value must be in list " + format::List(std::vector<T>(r.in().begin(), r.in().end()), text)))
    return;
  if (r.not_in_size() > 0 && std::find(r.not_in().begin(), r.not_in().end(), val) != r.not_in().end())
    fail("value must not be in list " + format::List(std::vector<T>(r.not_in().begin(), r.not_in().end()), text));
}

}  // namespace

void CheckNumber(const ValueRef& v, const validate::FieldRules& rules, bool all, Failures& out) {
  namespace pb = google::protobuf;
  using T = validate::FieldRules;
  // The declared type is compared, not the C++ type, since int32, sint32 and sfixed32 share one
  // C++ type but have separate rule kinds. On a mismatch the rules are skipped and no failure is
  // added.
  const auto type = v.field->type();
  switch (rules.type_case()) {
    case T::kFloat:
      // The reader widens to double; casting back restores the exact float, so it is compared and
      // printed at the same precision as the rule's own float values.
      if (type == pb::FieldDescriptor::TYPE_FLOAT) Numeric(rules.float_(), static_cast<float>(ReadDouble(v)), all, out);
      return;
    case T::kDouble:
      if (type == pb::FieldDescriptor::TYPE_DOUBLE) Numeric(rules.double_(), ReadDouble(v), all, out);
      return;
    case T::kInt32:
      if (type == pb::FieldDescriptor::TYPE_INT32) Numeric(rules.int32(), static_cast<int32_t>(ReadInt(v)), all, out);
      return;
    case T::kSint32:
      if (type == pb::FieldDescriptor::TYPE_SINT32) Numeric(rules.sint32(), static_cast<int32_t>(ReadInt(v)), all, out);
      return;
    case T::kSfixed32:
      if (type == pb::FieldDescriptor::TYPE_SFIXED32)
        Numeric(rules.sfixed32(), static_cast<int32_t>(ReadInt(v)), all, out);
      return;
    case T::kInt64:
      if (type == pb::FieldDescriptor::TYPE_INT64) Numeric(rules.int64(), ReadInt(v), all, out);
      return;
    case T::kSint64:
      if (type == pb::FieldDescriptor::TYPE_SINT64) Numeric(rules.sint64(), ReadInt(v), all, out);
      return;
    case T::kSfixed64:
      if (type == pb::FieldDescriptor::TYPE_SFIXED64) Numeric(rules.sfixed64(), ReadInt(v), all, out);
      return;
    case T::kUint32:
      if (type == pb::FieldDescriptor::TYPE_UINT32) Numeric(rules.uint32(), static_cast<uint32_t>(ReadUint(v)), all, out);
      return;
    case T::kFixed32:
      if (type == pb::FieldDescriptor::TYPE_FIXED32)
        Numeric(rules.fixed32(), static_cast<uint32_t>(ReadUint(v)), all, out);
      return;
    case T::kUint64:
      if (type == pb::FieldDescriptor::TYPE_UINT64) Numeric(rules.uint64(), ReadUint(v), all, out);
      return;
    case T::kFixed64:
      if (type == pb::FieldDescriptor::TYPE_FIXED64) Numeric(rules.fixed64(), ReadUint(v), all, out);
      return;
    default:
      return;
  }
}

// With one check there is nothing to stop early, so the mode parameter goes unused.
void CheckBool(const ValueRef& v, const validate::BoolRules& r, bool, Failures& out) {
  if (r.has_const_() && ReadBool(v) != r.const_())
    out.push_back({std::string("value must equal ") + (r.const_() ? "true" : "false"), nullptr});
}

}  // namespace oskel::validation
