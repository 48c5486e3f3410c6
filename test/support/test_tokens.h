/*
 * Builds a JWT by hand in three layers: SignedToken signs any claims, UserToken fills in the
 * claims of a user, and CallAs puts that token into a call's authorization metadata.
 */
#pragma once

// Bearer tokens signed with a test secret, and call contexts carrying them.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/jwt/jwt.h"
#include "platform/rpc/context.h"

namespace oskel::pravix::wssdk::testing {

inline const std::string kTestSecret = "workspace-sdk-test-secret";

inline std::string SignedToken(nlohmann::json claims, const std::string& secret = kTestSecret) {
  // A token lasts 600 seconds unless the claims bring their own expiry, so a test can pass a past
  // one to get an expired token.
  if (!claims.contains("exp"))
    claims["exp"] =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        600;
  // The signature covers the encoded header and claims with the dot between them; HMAC-SHA256
  // fills exactly the 32 bytes of mac.
  std::string input = jwt::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + jwt::Base64UrlEncode(claims.dump());
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + jwt::Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len));
}

inline std::string UserToken(const std::string& user, nlohmann::json groups = nullptr) {
  nlohmann::json c = {{"preferred_username", user}};
  // Null leaves the claim out; an empty array is still sent.
  if (!groups.is_null()) c["groups"] = groups;
  return SignedToken(c);
}

inline rpc::CallContext CallAs(const std::string& user, nlohmann::json groups = nullptr) {
  rpc::CallContext ctx;
  ctx.AddMetadata("authorization", "Bearer " + UserToken(user, groups));
  return ctx;
}

}  // namespace oskel::pravix::wssdk::testing
