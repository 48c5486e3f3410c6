#include "sibling-redact/sensitive_fields.h"

#include <string_view>
#include <unordered_set>

namespace oskel::sibling {
namespace {

// Field names masked in whichever message holds them.
const std::unordered_set<std::string_view>& MaskedEverywhere() {
  static const std::unordered_set<std::string_view> names = {
      "kube_config_string",
  };
  return names;
}

// Full field names, grouped by API.
const std::unordered_set<std::string_view>& MaskedFields() {
  static const std::unordered_set<std::string_view> names = {
      // Container management.
      // Observability.
      "lumarch.io.api.alert.v1alpha1.BasicAuth.password",
      "lumarch.io.api.alert.v1alpha1.HTTPConfig.bearer_token",
      // Multicloud.
      // Secret values, in the resource and in its patch map.
      "solvanta.io.api.core.v1alpha1.Secret.data",
      "solvanta.io.api.core.v1alpha1.Secret.string_data",
      "solvanta.io.api.core.v1alpha1.PatchSecretRequest.data",
      // Whole secret documents carried as one string.
      "solvanta.io.api.core.v1alpha1.CreateSecretRequest.data",
      "solvanta.io.api.core.v1alpha1.UpdateSecretRequest.data",
      "solvanta.io.api.core.v1alpha1.GetSecretJSONResponse.data",
      "solvanta.io.api.core.v1alpha1.CreateSecretResponse.data",
      "solvanta.io.api.core.v1alpha1.UpdateSecretResponse.data",
      "solvanta.io.api.core.v1alpha1.PatchSecretResponse.data",
      // The instances' administrator kube-configs (kube_config_string) are
      // masked by name in every message, above.
  };
  return names;
}

}  // namespace

bool IsSensitiveField(const google::protobuf::FieldDescriptor* field) {
  return MaskedEverywhere().count(field->name()) > 0 || MaskedFields().count(field->full_name()) > 0;
}

std::string RedactedText(const google::protobuf::Message* message) {
  return oskel::proto::RedactedText(message, IsSensitiveField);
}

}  // namespace oskel::sibling
