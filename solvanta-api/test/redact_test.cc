/*
 * Fills multicloud messages with recognisable values, renders them with RedactedText and searches
 * the output for text that must be gone and text that must stay. Secret maps, secret documents
 * carried as one string and kube-configs come first, then look-alike config-map fields that must
 * come through. ExpectDocumentMasked runs one check over several message types that share a string
 * field called data.
 */
#include "solvanta-api/v1alpha1/redact.h"

#include <gtest/gtest.h>

#include <string>

#include "solvanta-api/v1alpha1/aliases.h"

namespace {

namespace core = solvanta::api::core;
namespace instance = solvanta::api::instance;
using solvanta::api::RedactedText;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(RedactedText, MasksSecretValuesAndKeepsTheirKeys) {
  // The secret sits inside a list item, so masking has to reach nested messages. Map keys and
  // plain fields must survive; the values must not.
  core::ListSecretsResponse list;
  core::Secret* s = list.add_items();
  s->mutable_metadata()->set_name("db");
  s->set_type("Opaque");
  (*s->mutable_data())["password"] = "aHVudGVyMg==";
  (*s->mutable_string_data())["token"] = "s3cret-token";
  list.mutable_pagination()->set_total(1);

  const std::string text = RedactedText(&list);
  EXPECT_FALSE(Contains(text, "aHVudGVyMg==")) << text;
  EXPECT_FALSE(Contains(text, "s3cret-token")) << text;
  EXPECT_TRUE(Contains(text, "\"password\"")) << text;
  EXPECT_TRUE(Contains(text, "\"token\"")) << text;
  EXPECT_TRUE(Contains(text, "\"db\"")) << text;
  EXPECT_TRUE(Contains(text, "\"Opaque\"")) << text;
  EXPECT_FALSE(Contains(text, "\n"));
  // The message keeps its values.
  EXPECT_EQ(list.items(0).data().at("password"), "aHVudGVyMg==");

  core::PatchSecretRequest patch;
  patch.set_name("db");
  (*patch.mutable_data())["password"] = "bmV3";
  const std::string patched = RedactedText(&patch);
  EXPECT_FALSE(Contains(patched, "bmV3")) << patched;
  EXPECT_TRUE(Contains(patched, "\"password\"")) << patched;
}

// Messages that carry a whole secret document as the one string `data`.
template <typename M>
void ExpectDocumentMasked(const char* name) {
  M m;
  // The password lies inside JSON text, where no field descriptor marks it, so the string has to
  // be masked as a whole.
  m.set_data("{\"data\":{\"password\":\"aHVudGVyMg==\"}}");
  const std::string text = RedactedText(&m);
  // The name is printed because the failing line is the same for every M.
  EXPECT_FALSE(Contains(text, "aHVudGVyMg==")) << name << ": " << text;
  EXPECT_TRUE(Contains(text, "<redacted>")) << name << ": " << text;
}

TEST(RedactedText, MasksSecretDocuments) {
  ExpectDocumentMasked<core::CreateSecretRequest>("CreateSecretRequest");
  ExpectDocumentMasked<core::UpdateSecretRequest>("UpdateSecretRequest");
  ExpectDocumentMasked<core::GetSecretJSONResponse>("GetSecretJSONResponse");
  ExpectDocumentMasked<core::CreateSecretResponse>("CreateSecretResponse");
  ExpectDocumentMasked<core::UpdateSecretResponse>("UpdateSecretResponse");
  ExpectDocumentMasked<core::PatchSecretResponse>("PatchSecretResponse");
}

TEST(RedactedText, MasksAdministratorKubeConfigs) {
  instance::CreateInstanceKubeConfigResponse resp;
  resp.set_kube_config_string("apiVersion: v1\nusers:\n- user:\n    token: s3cret");
  resp.set_instance("i1");
  const std::string text = RedactedText(&resp);
  EXPECT_FALSE(Contains(text, "s3cret")) << text;
  // The field name stays beside the marker, so a reader still sees that a config was set.
  EXPECT_TRUE(Contains(text, "kube_config_string: \"<redacted>\"")) << text;
  EXPECT_TRUE(Contains(text, "\"i1\"")) << text;
}

TEST(RedactedText, LeavesOtherDataAlone) {
  // Config maps and other documents are no credentials.
  core::ConfigMap cm;
  (*cm.mutable_data())["mode"] = "fast";
  EXPECT_TRUE(Contains(RedactedText(&cm), "\"fast\""));
  core::CreateConfigMapRequest create;
  // A string field called data is shown here but masked in CreateSecretRequest: the full field
  // name decides.
  create.set_data("{\"mode\":\"fast\"}");
  EXPECT_TRUE(Contains(RedactedText(&create), "fast"));
  instance::GetInstanceJSONResponse json;
  json.set_data("{\"spec\":{}}");
  EXPECT_TRUE(Contains(RedactedText(&json), "spec"));
  EXPECT_EQ(RedactedText(nullptr), "<nil>");
  core::Secret empty;
  // A present but empty message gives empty text, unlike null.
  EXPECT_EQ(RedactedText(&empty), "");
}

}  // namespace
