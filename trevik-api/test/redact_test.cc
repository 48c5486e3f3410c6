#include "trevik-api/v1alpha1/redact.h"

#include <gtest/gtest.h>

#include <string>

#include "trevik-api/v1alpha1/aliases.h"

namespace {

namespace clusters = trevik::api::clusters;
using trevik::api::RedactedText;

TEST(RedactedText, MasksKubeConfigsAtAnyDepth) {
  clusters::ListClustersResponse list;
  auto* c = list.add_items();
  c->mutable_metadata()->set_name("c1");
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
  wrapped.mutable_cluster()->set_kube_config_string("token");
  EXPECT_EQ(RedactedText(&wrapped), "cluster { kube_config_string: \"<redacted>\" }");
}

TEST(RedactedText, LeavesOutUndeclaredFieldsAndHandlesAbsence) {
  EXPECT_EQ(RedactedText(nullptr), "<nil>");
  clusters::GetClusterKubeConfigResponse empty;
  EXPECT_EQ(RedactedText(&empty), "");

  clusters::ClusterRequest req;
  // name "x", then an undeclared field 9 holding text.
  ASSERT_TRUE(req.ParseFromString(std::string("\x0a\x01x\x4a\x06secret", 11)));
  const std::string text = RedactedText(&req);
  EXPECT_EQ(text, "name: \"x\"");
}

}  // namespace
