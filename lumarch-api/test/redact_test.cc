/*
 * Checks that RedactedText prints a message as one line of protobuf text with its password and
 * bearer token replaced by a fixed marker. The first cases compare the whole output for a single
 * small message. A later case nests the receiver built by WebhookReceiver in two response types
 * and searches the text for what must be gone and what must remain. The last covers null, empty
 * and look-alike input.
 */
#include "lumarch-api/lumarch/v1alpha1/redact.h"

#include <gtest/gtest.h>

#include <string>

#include "alert/v1alpha1/notify.pb.h"

namespace {

namespace av1 = lumarch::io::api::alert::v1alpha1;
using lumarch::api::RedactedText;

// Puts both secrets below webhook and http_config, next to a user name and a URL that must stay
// readable.
av1::Receiver WebhookReceiver() {
  av1::Receiver r;
  r.set_name("ops");
  r.set_type(av1::webhook);
  auto* w = r.mutable_webhook();
  w->set_url("https://hooks.example.com/alert");
  w->mutable_http_config()->mutable_basic_auth()->set_username("alice");
  w->mutable_http_config()->mutable_basic_auth()->set_password("pa55word");
  w->mutable_http_config()->set_bearer_token("tok-123");
  return r;
}

TEST(LumarchRedactedText, MasksThePassword) {
  av1::BasicAuth a;
  a.set_username("alice");
  a.set_password("pa55word");
  EXPECT_EQ(RedactedText(&a), "username: \"alice\" password: \"<redacted>\"");
  EXPECT_EQ(a.password(), "pa55word");  // the message keeps its value
}

TEST(LumarchRedactedText, MasksTheBearerToken) {
  av1::HTTPConfig h;
  h.set_bearer_token("tok-123");
  h.mutable_tls_config()->set_insecure_skip_verify(true);
  // Comparing the full text also shows that the nested config beside the token is printed
  // unmasked.
  EXPECT_EQ(RedactedText(&h), "bearer_token: \"<redacted>\" tls_config { insecure_skip_verify: true }");
}

TEST(LumarchRedactedText, MasksReceiverCredentialsAtAnyDepth) {
  av1::ListReceiverResponse list;
  *list.add_items() = WebhookReceiver();
  *list.add_items() = WebhookReceiver();
  av1::ReceiverDataResponse one;
  *one.mutable_data() = WebhookReceiver();
  for (const std::string& text : {RedactedText(&list), RedactedText(&one)}) {
    SCOPED_TRACE(text);
    // The search spans the whole text, so a secret left in either of the two list items fails
    // here.
    EXPECT_EQ(text.find("pa55word"), std::string::npos);
    EXPECT_EQ(text.find("tok-123"), std::string::npos);
    EXPECT_NE(text.find("password: \"<redacted>\""), std::string::npos);
    EXPECT_NE(text.find("bearer_token: \"<redacted>\""), std::string::npos);
    EXPECT_NE(text.find("username: \"alice\""), std::string::npos);
    EXPECT_NE(text.find("https://hooks.example.com/alert"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

TEST(LumarchRedactedText, LeavesOtherFieldsAndAbsenceAlone) {
  // Null and empty stay distinguishable: null prints a marker, an empty message prints nothing.
  EXPECT_EQ(RedactedText(nullptr), "<nil>");
  av1::BasicAuth empty;
  EXPECT_EQ(RedactedText(&empty), "");
  av1::TemplateBody body;
  body.set_email("password: {{ .Secret }}");  // not a credential field
  EXPECT_EQ(RedactedText(&body), "email: \"password: {{ .Secret }}\"");
}

}  // namespace
