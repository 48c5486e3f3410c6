/*
 * Tests the SDK's error values and how a caller's name and groups are read from a bearer token.
 * Tokens are built and signed here with HMAC-SHA256, so a case can change one thing, such as the
 * expiry, the key or the padding, and keep the rest valid. Each case puts its values into a fresh
 * CallContext, calls ExtractInfoFromCtx and compares the returned error by pointer with the fixed
 * values. The last test covers the shortcut through a remembered verification.
 */
#include "pravix-api/utils/identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "pravix-api/wssdk/v1alpha1/types/types.h"

namespace {

namespace u = oskel::pravix::utils;
namespace t = oskel::pravix::wssdk::types;
using nlohmann::json;
using oskel::jwt::Base64UrlEncode;

const std::string kSecret = "test-secret";

// The raw digest, 32 bytes for SHA-256, which may contain zero bytes; hence the string is built
// with an explicit length.
std::string Mac(const std::string& key, const std::string& in) {
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(in.data()),
       in.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// Unix time in seconds, `s` from now; In(-10) is a moment already past, which makes a token
// expired.
long long In(int s) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + s;
}

// Adds an expiry ten minutes ahead unless the claims bring their own, so only the cases that set
// "exp" depend on it.
std::string Token(json claims, const std::string& key = kSecret, bool pad_payload = false) {
  if (!claims.contains("exp")) claims["exp"] = In(600);
  std::string payload = Base64UrlEncode(claims.dump());
  // The padding goes in before signing, so the signature matches the padded text and the refusal
  // comes from decoding the payload, not from a wrong signature.
  if (pad_payload) payload += "==";
  std::string input = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + payload;
  return input + "." + Base64UrlEncode(Mac(key, input));
}

TEST(SDKError, TextsAndCauses) {
  EXPECT_EQ(u::ClientNotStartedErr->Error(), "SDK error: code: 13, message: sdk has not been started");
  auto with = u::WithError(u::GRPCInitError, u::NewError("dial refused"));
  EXPECT_EQ(with->Error(), "SDK error: code: 14, message: pravix grpc service init failed, err: dial refused");
  // The shared value must still have no cause after WithError was used on it.
  EXPECT_EQ(u::GRPCInitError->Error(), "SDK error: code: 14, message: pravix grpc service init failed");
  auto plain = u::NewError("x");
  // An error that is not an SDKError comes back as the same pointer, and the cause "y" is dropped.
  EXPECT_EQ(u::WithError(plain, u::NewError("y")), plain);
  // The mapping runs one way: "internal" becomes "system", but "system" itself is not an accepted
  // input and gives an empty string.
  EXPECT_EQ(t::TransformRoleType("internal"), "system");
  EXPECT_EQ(t::TransformRoleType("system"), "");
  EXPECT_TRUE(t::ToMap(nullptr).empty());
}

TEST(ExtractInfoFromCtx, Table) {
  auto key = oskel::jwt::Verifier::FromSecret(kSecret);
  // The number among the groups is skipped rather than refused, so the expected groups are "a" and
  // "b".
  const std::string alice = Token({{"preferred_username", "alice"}, {"groups", {"a", 1, "b"}}});
  struct Case {
    const char* what;
    std::vector<std::string> auth;  // empty: metadata without authorization
    bool no_metadata;
    u::Err want;                    // fixed value, or null for success / decoder error
    bool decoder_error;
    std::string user;
    std::vector<std::string> groups;
  };
  // The blank rows show where whitespace matters: extra blanks before the token and blanks after
  // it are accepted, while a tab after its 40th character splits it into two fields and gives
  // BadToken. An empty username passes because the claim only has to be a string, and a missing
  // "groups" claim means no groups.
  const std::vector<Case> cases = {
      {"no metadata", {}, true, u::MetadataNotExits, false, "", {}},
      {"no authorization", {}, false, u::ErrorTokenNotFound, false, "", {}},
      {"user and groups", {"Bearer " + alice}, false, nullptr, false, "alice", {"a", "b"}},
      {"several spaces", {"Bearer    " + alice}, false, nullptr, false, "alice", {"a", "b"}},
      {"first value only", {"Bearer " + alice, "Bearer x.y"}, false, nullptr, false, "alice", {"a", "b"}},
      {"lower-case scheme", {"bearer " + alice}, false, u::BadToken, false, "", {}},
      {"three fields", {"Bearer " + alice + " more"}, false, u::BadToken, false, "", {}},
      {"blank inside the token", {"Bearer " + alice.substr(0, 40) + "\t" + alice.substr(40)}, false, u::BadToken,
       false, "", {}},
      {"trailing blanks", {"Bearer " + alice + " \r\n"}, false, nullptr, false, "alice", {"a", "b"}},
      {"two parts", {"Bearer a.b"}, false, u::BadToken, false, "", {}},
      {"four parts", {"Bearer a.b.c.d"}, false, u::BadToken, false, "", {}},
      {"expired", {"Bearer " + Token({{"preferred_username", "a"}, {"exp", In(-10)}})}, false, u::BadToken, false, "", {}},
      {"other key", {"Bearer " + Token({{"preferred_username", "a"}}, "other")}, false, u::BadToken, false, "", {}},
      {"username not text", {"Bearer " + Token({{"preferred_username", 7}})}, false, u::TokenNoUsername, false, "", {}},
      {"empty username", {"Bearer " + Token({{"preferred_username", ""}})}, false, nullptr, false, "", {}},
      {"no groups", {"Bearer " + Token({{"preferred_username", "bob"}})}, false, nullptr, false, "bob", {}},
      {"groups not a list", {"Bearer " + Token({{"preferred_username", "bob"}, {"groups", "a"}})}, false,
       u::TokenGroupsError, false, "bob", {}},
      {"padded payload", {"Bearer " + Token({{"preferred_username", "bob"}}, kSecret, true)}, false, nullptr, true, "", {}},
  };
  for (const auto& c : cases) {
    oskel::rpc::CallContext ctx;
    // Without this block the context has no metadata at all. The unrelated entry makes metadata
    // exist even when there is no authorization, which separates MetadataNotExits from
    // ErrorTokenNotFound.
    if (!c.no_metadata) {
      ctx.AddMetadata("x-other", "1");
      for (const auto& a : c.auth) ctx.AddMetadata("authorization", a);
    }
    std::string user;
    std::vector<std::string> groups;
    u::Err err = u::ExtractInfoFromCtx(ctx, *key, &user, &groups);
    if (c.decoder_error) {
      ASSERT_NE(err, nullptr) << c.what;
      // The decoder's error is a plain text failure, so the check is that it is no SDKError, not
      // which words it uses.
      EXPECT_EQ(dynamic_cast<const u::SDKError*>(err.get()), nullptr) << c.what << ": " << err->Error();
      continue;
    }
    EXPECT_EQ(err, c.want) << c.what << ": " << (err ? err->Error() : "ok");
    // Outputs are compared only on success: with bad groups the user has already been written when
    // the error is returned.
    if (!c.want) {
      EXPECT_EQ(user, c.user) << c.what;
      EXPECT_EQ(groups, c.groups) << c.what;
    }
  }
}

// A verification remembered in the call's context stands for verifying only
// the very bytes of the context's value, with the same key: the remembered
// claims below name "memo", the token itself names "alice".
TEST(ExtractInfoFromCtx, TakesARememberedVerificationOnlyOfTheSameBytesAndKey) {
  auto key = oskel::jwt::Verifier::FromSecret(kSecret);
  // Built from the same secret, so it would verify the same tokens; it differs from `key` only as
  // an object, which is what the comparison looks at.
  auto other = oskel::jwt::Verifier::FromSecret(kSecret);
  const std::string alice = Token({{"preferred_username", "alice"}});
  // Filled in by hand and never verified, so the name "memo" can reach the output only through the
  // shortcut.
  auto memo = std::make_shared<oskel::jwt::Verified>();
  memo->claims = json{{"preferred_username", "memo"}};
  struct Case {
    const char* what;
    bool same_bytes;
    bool same_key;
    const char* user;
  };
  for (const Case& c : {Case{"same bytes, same key", true, true, "memo"},
                        Case{"equal bytes elsewhere", false, true, "alice"},
                        Case{"another key", true, false, "alice"}}) {
    oskel::rpc::CallContext ctx;
    ctx.AddMetadata("authorization", "Bearer " + alice);
    // Equal text at another address: the shortcut compares the data pointer and the size, not the
    // characters, so this copy must not match.
    const std::string copy = alice;
    // Skips the seven characters of "Bearer ". The view points into the value the context stores,
    // so the metadata has to be added before it is taken.
    const std::string_view token =
        c.same_bytes ? std::string_view(*ctx.FirstMetadata("authorization")).substr(7) : std::string_view(copy);
    u::RememberVerifiedToken(ctx, {token, c.same_key ? key.get() : other.get(), memo});
    std::string user;
    std::vector<std::string> groups;
    // The call succeeds in each case: where the memo does not match, the token is verified afresh
    // and names "alice".
    ASSERT_EQ(u::ExtractInfoFromCtx(ctx, *key, &user, &groups), nullptr) << c.what;
    EXPECT_EQ(user, c.user) << c.what;
  }
}

}  // namespace
