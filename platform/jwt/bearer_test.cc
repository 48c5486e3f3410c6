/*
 * Runs a table of "authorization" values through ParseBearer under both rules and compares fault,
 * token and dot count. A refused value must give an empty token and no dots, even where dots were
 * counted before the refusal, as in "Bearer a.b.c more" read by kIdentityRule.
 */
#include "platform/jwt/bearer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace oskel::jwt {
namespace {

// One value, both rules: where they agree and where they differ.
TEST(ParseBearer, TheTwoRules) {
  // 385 bytes with dots at offsets 40 and 341. The blank-separated reading takes it as 24 blocks
  // of 16 and one last byte, so both of its loops run.
  const std::string longToken = std::string(40, 'a') + "." + std::string(300, 'b') + "." + std::string(43, 'c');
  struct Case {
    std::string value;
    BearerFault authentication;  // kAuthenticationRule
    std::string authToken;
    BearerFault identity;        // kIdentityRule
    std::string idToken;
  };
  using F = BearerFault;
  // A leading space makes the scheme empty under the first-space rule. The value with a tab at
  // token offset 30 stops the block loop in its second block, and the text left over gives
  // kOtherShape.
  const Case cases[] = {
      {"Bearer a.b.c", F::kNone, "a.b.c", F::kNone, "a.b.c"},
      {"Bearer " + longToken, F::kNone, longToken, F::kNone, longToken},
      {"bearer a.b.c", F::kNone, "a.b.c", F::kOtherScheme, ""},
      {"BEARER a.b.c", F::kNone, "a.b.c", F::kOtherScheme, ""},
      {"Basic a.b.c", F::kOtherScheme, "", F::kOtherScheme, ""},
      {"Bearer", F::kNoSeparator, "", F::kNone, ""},
      {"Bearer\ta.b.c", F::kNoSeparator, "", F::kNone, "a.b.c"},
      {"  Bearer   a.b.c \r\n", F::kOtherScheme, "", F::kNone, "a.b.c"},
      {"Bearer  a.b.c", F::kNone, " a.b.c", F::kNone, "a.b.c"},
      {"Bearer a.b.c more", F::kNone, "a.b.c more", F::kOtherShape, ""},
      {"Bearer " + longToken.substr(0, 30) + "\t" + longToken.substr(30), F::kNone,
       longToken.substr(0, 30) + "\t" + longToken.substr(30), F::kOtherShape, ""},
      {"Bearer ", F::kNone, "", F::kNone, ""},
      {"", F::kNoSeparator, "", F::kOtherScheme, ""},
  };
  for (const auto& c : cases) {
    // The tokens view c.value, which outlives both results.
    const BearerToken a = ParseBearer(c.value, kAuthenticationRule);
    EXPECT_EQ(a.fault, c.authentication) << "authentication: " << c.value;
    EXPECT_EQ(a.token, c.authToken) << "authentication: " << c.value;
    const BearerToken i = ParseBearer(c.value, kIdentityRule);
    EXPECT_EQ(i.fault, c.identity) << "identity: " << c.value;
    EXPECT_EQ(i.token, c.idToken) << "identity: " << c.value;
    // The token's dots, however long the token.
    for (const BearerToken* t : {&a, &i})
      EXPECT_EQ(t->dots, static_cast<size_t>(std::count(t->token.begin(), t->token.end(), '.'))) << c.value;
    EXPECT_EQ(static_cast<bool>(a), c.authentication == F::kNone);
  }
}

}  // namespace
}  // namespace oskel::jwt
