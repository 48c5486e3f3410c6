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
      // Host and SSH passwords of cluster creation, the object-store keys and
      // etcd client key of a backup strategy (also inside its JSON form), and
      // the password of a registry check.
      "trevik.io.api.clusterlcm.v1alpha1.NodeInfo.pass",
      "trevik.io.api.clusterlcm.v1alpha1.SSHInfo.pass",
      "trevik.io.api.etcdbackuprestore.v1alpha1.S3Config.access_key_id",
      "trevik.io.api.etcdbackuprestore.v1alpha1.S3Config.secret_access_key",
      "trevik.io.api.etcdbackuprestore.v1alpha1.VerifySnapStoreConfigRequest.access_key_id",
      "trevik.io.api.etcdbackuprestore.v1alpha1.VerifySnapStoreConfigRequest.secret_access_key",
      "trevik.io.api.etcdbackuprestore.v1alpha1.EtcdConnectionConfig.cert_data",
      "trevik.io.api.etcdbackuprestore.v1alpha1.EtcdConnectionConfig.key_data",
      "trevik.io.api.etcdbackuprestore.v1alpha1.GetEtcdBackupStrategyJSONResponse.data",
      "trevik.io.api.registry.v1alpha1.VerifyRegistryRequest.password",
      // Observability.
      // Multicloud.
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
