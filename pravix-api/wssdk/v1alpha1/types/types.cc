/*
 * Defines the SDK's member-type constants and two small conversions.
 */
#include "pravix-api/wssdk/v1alpha1/types/types.h"

namespace oskel::pravix::wssdk::types {

const MemberType MemberTypeUser = "user";
const MemberType MemberTypeGroup = "group";

std::map<std::string, std::string> ToMap(const QuotaSetting* setting) {
  // An absent setting and an empty one both give an empty map.
  if (setting == nullptr) return {};
  return {setting->begin(), setting->end()};
}

// The match is case-sensitive.
RoleType TransformRoleType(const std::string& crd_role_type) {
  if (crd_role_type == "custom") return "custom";
  if (crd_role_type == "internal") return "system";
  return "";
}

}  // namespace oskel::pravix::wssdk::types
