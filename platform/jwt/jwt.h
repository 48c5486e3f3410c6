#pragma once

// Verification of JSON Web Tokens (compact form) against one configured key.
// The accepted algorithm is pinned to the key's type: an RSA public key
// accepts RS256, a P-256 public key ES256, a shared secret HS256. A token's
// own "alg" header never chooses the algorithm; "none" is always refused.
// "exp" is required and must lie in the future; "nbf", when present, must
// have passed.

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace oskel::jwt {

// base64url without padding; nullopt on bad input (padding included).
std::optional<std::string> Base64UrlDecode(std::string_view in);
std::string Base64UrlEncode(std::string_view in);

struct Verified {
  nlohmann::json header;
  nlohmann::json claims;  // always an object
};

class Verifier {
 public:
  virtual ~Verifier() = default;

  // The claims of a token that verifies, or an error text ("token is
  // expired", "signature is invalid", ...). Never includes the token.
  virtual bool Verify(std::string_view token, Verified* out, std::string* error,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const = 0;

  // The same check, the claims handed out shared and immutable: a verifier
  // that remembers its tokens gives every caller of one token one object.
  // nullptr, with *error set, when the token does not verify.
  virtual std::shared_ptr<const Verified> VerifyShared(
      std::string_view token, std::string* error,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  virtual std::string Algorithm() const = 0;

  // A PEM public key (RSA or EC P-256), as text.
  static std::unique_ptr<Verifier> FromPublicKeyPem(const std::string& pem, std::string* error);
  // A shared HS256 secret.
  static std::unique_ptr<Verifier> FromSecret(std::string secret);
  // A setting that holds either PEM text or the path of a PEM file.
  static std::unique_ptr<Verifier> FromPublicKeySetting(const std::string& setting, std::string* error);
  // The secret read from a file (surrounding white space trimmed).
  static std::unique_ptr<Verifier> FromSecretFile(const std::string& path, std::string* error);
};

}  // namespace oskel::jwt
