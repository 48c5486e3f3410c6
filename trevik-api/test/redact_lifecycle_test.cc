// Credentials of the cluster-lifecycle, etcd-backup and registry messages
// never reach a log line: each one is masked wherever the message that holds
// it is nested, and its neighbours stay readable.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "trevik-api/v1alpha1/redact.h"
#include "trevik.io/api/clusterlcm/v1alpha1/clusterlcm.pb.h"
#include "trevik.io/api/etcdbackuprestore/v1alpha1/etcdbackuprestore.pb.h"
#include "trevik.io/api/registry/v1alpha1/registry.pb.h"

namespace {

namespace clusterlcm = trevik::io::api::clusterlcm::v1alpha1;
namespace etcd = trevik::io::api::etcdbackuprestore::v1alpha1;
namespace registry = trevik::io::api::registry::v1alpha1;
using trevik::api::RedactedText;

// Both values are looked for as plain substrings, in the printed text and in the serialized bytes,
// where protobuf stores a string raw. Neither contains the other, so a hit on one can't be
// mistaken for the other.
constexpr const char* kSecret = "s3cret-value";
constexpr const char* kVisible = "visible-value";

// make returns the protobuf base type because the rows build different message classes; the
// unique_ptr to the concrete class converts to it when the lambda returns.
struct Case {
  const char* name;    // the masked field, for the trace
  const char* masked;  // the text the masked field prints as
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
};

// A row puts kSecret into a single field, so a failure points at that field. kVisible goes into
// another field, except in the JSON row, where both values share one string. The depth runs from a
// field of the message itself to one five sub-messages down.
std::vector<Case> Cases() {
  return {
      {"NodeInfo.pass in a batch of new nodes", "pass: \"<redacted>\"",
       [] {
         auto m = std::make_unique<clusterlcm::BatchAddNodeRequest>();
         m->set_cluster(kVisible);
         // The credential sits in an element of a repeated field, so it is masked only if the
         // masking enters list elements as well as single sub-messages.
         auto* node = m->add_node_infos();
         node->set_user("root");
         node->set_pass(kSecret);
         return m;
       }},
      {"SSHInfo.pass in the settings of a new cluster", "pass: \"<redacted>\"",
       [] {
         auto m = std::make_unique<clusterlcm::CreateClusterRequest>();
         m->set_cluster_name(kVisible);
         // The chain creates each missing sub-message and marks it present, which leaves pass
         // three messages below the request.
         auto* ssh = m->mutable_kubespray_args()->mutable_node_config()->mutable_ssh_info();
         ssh->set_type(clusterlcm::SSHInfo::Password);
         ssh->set_pass(kSecret);
         return m;
       }},
      {"S3Config.access_key_id of a backup strategy", "access_key_id: \"<redacted>\"",
       [] {
         auto m = std::make_unique<etcd::CreateOrUpdateEtcdBackupStrategyRequest>();
         m->set_cluster(kVisible);
         m->mutable_strategy()
             ->mutable_spec()
             ->mutable_config()
             ->mutable_snap_store_config()
             ->mutable_s3_config()
             ->set_access_key_id(kSecret);
         return m;
       }},
      {"S3Config.secret_access_key of a listed strategy", "secret_access_key: \"<redacted>\"",
       [] {
         auto m = std::make_unique<etcd::ListEtcdBackupStrategiesResponse>();
         auto* s3 = m->add_items()->mutable_spec()->mutable_config()->mutable_snap_store_config()->mutable_s3_config();
         // The bucket belongs to the same S3Config as the secret key, so this row shows that one
         // field is masked and not the sub-message as a whole.
         s3->set_bucket(kVisible);
         s3->set_secret_access_key(kSecret);
         return m;
       }},
      {"VerifySnapStoreConfigRequest.access_key_id", "access_key_id: \"<redacted>\"",
       [] {
         // Here the credential is a field of the request itself, so it is reached under another
         // message type than in the S3Config rows, although the field name is the same.
         auto m = std::make_unique<etcd::VerifySnapStoreConfigRequest>();
         m->set_bucket(kVisible);
         m->set_access_key_id(kSecret);
         return m;
       }},
      {"VerifySnapStoreConfigRequest.secret_access_key", "secret_access_key: \"<redacted>\"",
       [] {
         auto m = std::make_unique<etcd::VerifySnapStoreConfigRequest>();
         m->set_endpoint(kVisible);
         m->set_secret_access_key(kSecret);
         return m;
       }},
      {"EtcdConnectionConfig.key_data of a connection check", "key_data: \"<redacted>\"",
       [] {
         auto m = std::make_unique<etcd::VerifyEtcdConnectionRequest>();
         m->set_cluster(kVisible);
         m->mutable_etcd_connection_config()->set_key_data(kSecret);
         return m;
       }},
      {"EtcdConnectionConfig.cert_data of a strategy", "cert_data: \"<redacted>\"",
       [] {
         auto m = std::make_unique<etcd::EtcdBackupStrategy>();
         auto* conn = m->mutable_spec()->mutable_config()->mutable_etcd_connection_config();
         conn->add_endpoints(kVisible);
         conn->set_cert_data(kSecret);
         return m;
       }},
      {"GetEtcdBackupStrategyJSONResponse.data, the strategy as JSON text", "data: \"<redacted>\"",
       [] {
         auto m = std::make_unique<etcd::GetEtcdBackupStrategyJSONResponse>();
         // The value becomes
         // {"metadata":{"name":"visible-value"},"spec":{"config":{"snapStoreConfig":{"s3Config":{"secretAccessKey":"s3cret-value"}}}}}.
         // The leading std::string is needed because two C string pointers can't be joined with +.
         m->set_data(std::string(R"({"metadata":{"name":")") + kVisible + R"("},"spec":{"config":{"snapStoreConfig":)" +
                     R"({"s3Config":{"secretAccessKey":")" + kSecret + R"("}}}}})");
         return m;
       }},
      {"VerifyRegistryRequest.password", "password: \"<redacted>\"",
       [] {
         auto m = std::make_unique<registry::VerifyRegistryRequest>();
         m->set_registry_host(kVisible);
         m->set_username("admin");
         m->set_password(kSecret);
         return m;
       }},
  };
}

TEST(RedactedLifecycleText, MasksEachCredentialAndKeepsItsNeighbours) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto m = c.make();
    const std::string text = RedactedText(m.get());
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_NE(text.find(c.masked), std::string::npos) << text;
    // Descriptors are unique per generated type, so comparing pointers identifies the row. Its
    // kVisible lies inside the masked string and vanishes with it, which is why the neighbour
    // check can't apply.
    if (m->GetDescriptor() == etcd::GetEtcdBackupStrategyJSONResponse::descriptor()) {
      EXPECT_EQ(text, c.masked);  // the text is masked whole
    } else {
      EXPECT_NE(text.find(kVisible), std::string::npos) << text;
    }
    // The message itself keeps the value.
    EXPECT_NE(m->SerializeAsString().find(kSecret), std::string::npos);
  }
}

// Only the credential is masked: the secret's name, the CA certificate and a
// credential left empty print as they are.
TEST(RedactedLifecycleText, LeavesNamesOfSecretsAndEmptyValues) {
  // Comparing the complete text, not a part of it, also shows that the unset pass adds nothing to
  // the output.
  clusterlcm::SSHInfo ssh;
  ssh.set_secret_name("node-keys");
  EXPECT_EQ(RedactedText(&ssh), "secret_name: \"node-keys\"");

  etcd::EtcdConnectionConfig conn;
  conn.set_ca_data("ca-pem");
  EXPECT_EQ(RedactedText(&conn), "ca_data: \"ca-pem\"");

  // The password is never set. A plain string field that is empty counts as absent, so it is not
  // printed at all, and no mask suggests that a password was given.
  registry::VerifyRegistryRequest empty;
  empty.set_username("admin");
  EXPECT_EQ(RedactedText(&empty).find("<redacted>"), std::string::npos);
}

}  // namespace
