/*
 * Checks that RedactedText prints a message with its credentials replaced by "<redacted>", at
 * whatever depth they sit, while the rest stays readable. The tests build messages in memory,
 * print them and compare the text whole or by substring. Several then look at the message again,
 * because masking must change the output and never the caller's object. A null pointer, undeclared
 * fields and look-alike fields such as a config map's data have their own cases.
 */
#include "trevik-api/v1alpha1/redact.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "trevik-api/v1alpha1/aliases.h"

namespace {

namespace clusters = trevik::api::clusters;
namespace core = trevik::api::core;
namespace addon = trevik::api::addon;
using trevik::api::RedactedText;

TEST(RedactedText, MasksKubeConfigsAtAnyDepth) {
  clusters::ListClustersResponse list;
  auto* c = list.add_items();
  c->mutable_metadata()->set_name("c1");
  // The value spans several lines and holds the token in the middle, so the checks below cover
  // both the secret and the rule that the text stays on one line.
  c->set_kube_config_string("apiVersion: v1\nusers:\n- token: s3cret");
  list.add_items()->mutable_metadata()->set_name("c2");  // no kube-config: nothing to mask

  const std::string text = RedactedText(&list);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("kube_config_string: \"<redacted>\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"c1\""), std::string::npos);
  EXPECT_NE(text.find("\"c2\""), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The message itself keeps its value.
  EXPECT_EQ(list.items(0).kube_config_string().substr(0, 10), "apiVersion");

  clusters::CreateOrUpdateClusterResponse wrapped;
  // With a single field set the complete text is known, which pins the form of a nested message:
  // name, braces and single spaces, with no trailing space.
  wrapped.mutable_cluster()->set_kube_config_string("token");
  EXPECT_EQ(RedactedText(&wrapped), "cluster { kube_config_string: \"<redacted>\" }");
}

TEST(RedactedText, LeavesOutUndeclaredFieldsAndHandlesAbsence) {
  // A null pointer and an empty message give different texts, "<nil>" and the empty string, so a
  // log line tells them apart.
  EXPECT_EQ(RedactedText(nullptr), "<nil>");
  clusters::GetClusterKubeConfigResponse empty;
  EXPECT_EQ(RedactedText(&empty), "");

  // In the bytes below, 0x0a is field 1 with a length (1 * 8 + 2) and 0x4a is field 9 with a
  // length (9 * 8 + 2 = 74). The total is 3 bytes for the name plus 8 for the undeclared field,
  // hence 11.
  clusters::ClusterRequest req;
  // name "x", then an undeclared field 9 holding text.
  ASSERT_TRUE(req.ParseFromString(std::string("\x0a\x01x\x4a\x06secret", 11)));
  // The parser keeps field 9 in the message as unknown data. Nothing tells whether such data is a
  // credential, so the text must omit it, number included.
  const std::string text = RedactedText(&req);
  EXPECT_EQ(text, "name: \"x\"");
}

// One row per credential field: the secret "s3cret" is masked wherever the
// message holds it, and the field beside it ("keep") stays readable.
TEST(RedactedText, MasksEveryCredentialField) {
  struct Case {
    const char* field;
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    // Searched for as a part of the text. In a row without a readable neighbour it must be the
    // complete text.
    const char* masked;  // how the masked field prints
  };
  const std::vector<Case> cases = {
      {"Secret.data",
       [] {
         // For a map the mask replaces the value and leaves the key, so the log still shows which
         // entry was set.
         auto m = std::make_unique<core::Secret>();
         m->mutable_metadata()->set_name("keep");
         (*m->mutable_data())["password"] = "s3cret";
         return m;
       },
       R"(data { key: "password" value: "<redacted>" })"},
      {"Secret.string_data",
       [] {
         auto m = std::make_unique<core::Secret>();
         m->set_type("keep");
         (*m->mutable_string_data())["token"] = "s3cret";
         return m;
       },
       R"(string_data { key: "token" value: "<redacted>" })"},
      {"Secret.data in a list",
       [] {
         auto m = std::make_unique<core::ListSecretsResponse>();
         // Two separate elements are added: the first has the readable name, the second the
         // secret. Masking must therefore work per element and not stop after the first.
         m->add_items()->mutable_metadata()->set_name("keep");
         (*m->add_items()->mutable_data())["k"] = "s3cret";
         return m;
       },
       R"(value: "<redacted>")"},
      {"CreateSecretRequest.data",
       [] {
         auto m = std::make_unique<core::CreateSecretRequest>();
         // The generated setter ends in an underscore because namespace is a C++ keyword.
         m->set_namespace_("keep");
         // In this request data is one string of JSON and not a map, so the mask covers it whole,
         // with the key "k" inside it.
         m->set_data("{\"data\":{\"k\":\"s3cret\"}}");
         return m;
       },
       R"(data: "<redacted>")"},
      {"CreateSecretResponse.data",
       [] {
         auto m = std::make_unique<core::CreateSecretResponse>();
         m->set_data("s3cret");
         // Adds an undeclared field 9 with the value 1. Were it printed, the exact comparison at
         // the end of the loop would fail.
         m->GetReflection()->MutableUnknownFields(m.get())->AddVarint(9, 1);
         return m;
       },
       R"(data: "<redacted>")"},
      {"UpdateSecretRequest.data",
       [] {
         auto m = std::make_unique<core::UpdateSecretRequest>();
         m->set_name("keep");
         m->set_data("s3cret");
         return m;
       },
       R"(data: "<redacted>")"},
      {"UpdateSecretResponse.data",
       [] {
         auto m = std::make_unique<core::UpdateSecretResponse>();
         m->set_data("s3cret");
         return m;
       },
       R"(data: "<redacted>")"},
      {"PatchSecretRequest.data",
       [] {
         auto m = std::make_unique<core::PatchSecretRequest>();
         m->set_name("keep");
         (*m->mutable_data())["k"] = "s3cret";
         return m;
       },
       R"(data { key: "k" value: "<redacted>" })"},
      {"PatchSecretResponse.data",
       [] {
         auto m = std::make_unique<core::PatchSecretResponse>();
         m->set_data("s3cret");
         return m;
       },
       R"(data: "<redacted>")"},
      {"GetSecretJSONResponse.data",
       [] {
         auto m = std::make_unique<core::GetSecretJSONResponse>();
         m->set_data("s3cret");
         return m;
       },
       R"(data: "<redacted>")"},
      {"CreateHelmRepoRequest.password",
       [] {
         auto m = std::make_unique<addon::CreateHelmRepoRequest>();
         m->set_user_name("keep");
         m->set_password("s3cret");
         return m;
       },
       R"(password: "<redacted>")"},
      {"CreateHelmRepoRequest.token",
       [] {
         auto m = std::make_unique<addon::CreateHelmRepoRequest>();
         m->set_url("keep");
         m->set_token("s3cret");
         return m;
       },
       R"(token: "<redacted>")"},
      {"UpdateHelmRepoRequest.password",
       [] {
         auto m = std::make_unique<addon::UpdateHelmRepoRequest>();
         m->set_user_name("keep");
         m->set_password("s3cret");
         return m;
       },
       R"(password: "<redacted>")"},
      {"UpdateHelmRepoRequest.token",
       [] {
         auto m = std::make_unique<addon::UpdateHelmRepoRequest>();
         m->set_name("keep");
         m->set_token("s3cret");
         return m;
       },
       R"(token: "<redacted>")"},
      {"HelmOperationStatus.token",
       [] {
         // The status is nested in a list item, so the token is two messages below the object that
         // is printed.
         auto m = std::make_unique<addon::ListHelmOperationsResponse>();
         auto* status = m->add_items()->mutable_status();
         status->set_action("keep");
         status->set_token("s3cret");
         return m;
       },
       R"(token: "<redacted>")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const auto m = c.make();
    const std::string text = RedactedText(m.get());
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find(c.masked), std::string::npos) << text;
    // Four rows set no "keep": the create, update and patch responses and the JSON response of a
    // secret. A row whose neighbour was masked by mistake would land here too and fail, because
    // its text is longer than the one masked field.
    if (text.find("keep") == std::string::npos) {
      // Only the response row has no readable neighbour; its undeclared field
      // is left out.
      EXPECT_EQ(text, c.masked);
    }
    // The message itself keeps its secret.
    EXPECT_NE(m->SerializeAsString().find("s3cret"), std::string::npos);
  }
}

// Look-alike fields that carry no credential stay readable.
TEST(RedactedText, LeavesOtherDataAlone) {
  // The field has the same name and map type as Secret.data, so masking by field name alone would
  // wrongly hide it. The message type has to count as well.
  core::ConfigMap cm;
  (*cm.mutable_data())["k"] = "visible";
  EXPECT_EQ(RedactedText(&cm), R"(data { key: "k" value: "visible" })");
  core::CreateConfigMapRequest create;
  // Same name and type as CreateSecretRequest.data, again with a different outcome because of the
  // message that holds it.
  create.set_data("visible");
  EXPECT_EQ(RedactedText(&create), R"(data: "visible")");
  addon::HelmRepo repo;
  // client_secret sounds like a credential but holds a reference by name, which a reader of the
  // log needs.
  repo.mutable_spec()->mutable_client_secret()->set_name("visible");
  EXPECT_EQ(RedactedText(&repo), R"(spec { client_secret { name: "visible" } })");
  // This type does have password and token fields. Left empty they print nothing, not even a mask.
  addon::CreateHelmRepoRequest req;
  req.set_user_name("visible");
  EXPECT_EQ(RedactedText(&req), R"(user_name: "visible")");
}

}  // namespace
