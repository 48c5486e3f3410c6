/*
 * Checks compact tokens against one key and hands back their header and claims. A factory turns
 * PEM text, a secret or a file into the HMAC or the public-key verifier, and both run the same
 * three steps. Parse splits and decodes the token and compares its algorithm, then the signature
 * is checked over the received text before the last dot, then CheckTimes judges the dates. The
 * result stays in a local until all three pass, so a refused token leaves the caller's output
 * untouched.
 */
#include "platform/jwt/jwt.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <vector>

#include "platform/text/text.h"

namespace oskel::jwt {
namespace {

// Frees the key with OpenSSL's own call, so every early return in the factories releases it.
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Splits and decodes the three parts; checks the header's algorithm.
bool Parse(std::string_view token, const std::string& alg, Verified* out, std::string* sig, std::string* error) {
  size_t d1 = token.find('.');
  // Without a first dot, d1 + 1 would wrap to 0, so the second search is skipped and npos carried
  // on.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    *error = "token contains an invalid number of segments";
    return false;
  }
  auto header = Base64UrlDecode(token.substr(0, d1));
  // For "a.b.c", d1 is 1 and d2 is 3, so the payload is one character starting at index 2.
  auto payload = Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
  auto signature = Base64UrlDecode(token.substr(d2 + 1));
  if (!header || !payload || !signature) {
    *error = "token is malformed: illegal base64 data";
    return false;
  }
  // A payload that fails to parse leaves the header already written to *out; the verifiers pass a
  // local, so callers don't see it.
  try {
    out->header = nlohmann::json::parse(*header);
    out->claims = nlohmann::json::parse(*payload);
  } catch (const nlohmann::json::exception&) {
    *error = "token is malformed: invalid JSON";
    return false;
  }
  // Text such as 5 or [] is valid JSON but has no members, so it is refused before the lookups
  // here and in CheckTimes.
  if (!out->header.is_object() || !out->claims.is_object()) {
    *error = "token is malformed: invalid JSON";
    return false;
  }
  // The type is tested before get(), which would throw on a number, and this code is outside the
  // try block. The comparison is exact, so "rs256" does not match "RS256".
  auto a = out->header.find("alg");
  if (a == out->header.end() || !a->is_string() || a->get<std::string>() != alg) {
    *error = "token is unverifiable: signing method is not " + alg;
    return false;
  }
  *sig = std::move(*signature);
  return true;
}

// Accepts from nbf inclusive to exp exclusive, with no leeway. With nbf 100 and exp 200, a time of
// 100.0 passes, 199.9 passes and 200.0 is expired. Seconds are doubles, so fractions in the claims
// and the clock count.
bool CheckTimes(const nlohmann::json& claims, std::chrono::system_clock::time_point now, std::string* error) {
  const double t = std::chrono::duration<double>(now.time_since_epoch()).count();
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) {
    *error = "token has no expiry";
    return false;
  }
  if (exp->get<double>() <= t) {
    *error = "token is expired";
    return false;
  }
  auto nbf = claims.find("nbf");
  if (nbf != claims.end()) {
    if (!nbf->is_number()) {
      *error = "token is malformed: invalid nbf";
      return false;
    }
    if (nbf->get<double>() > t) {
      *error = "token is not valid yet";
      return false;
    }
  }
  return true;
}

class HmacVerifier final : public Verifier {
 public:
  explicit HmacVerifier(std::string secret) : secret_(std::move(secret)) {}
  std::string Algorithm() const override { return "HS256"; }
  bool Verify(std::string_view token, Verified* out, std::string* error,
              std::chrono::system_clock::time_point now) const override {
    std::string sig;
    Verified v;
    if (!Parse(token, "HS256", &v, &sig, error)) return false;
    // Parse has ensured exactly two dots, so the last one ends the signed text. The MAC covers the
    // characters as received, not re-encoded JSON.
    std::string_view signing = token.substr(0, token.rfind('.'));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The lengths must match before CRYPTO_memcmp, which reads len bytes from both sides. Its
    // running time does not depend on where the bytes differ.
    if (!HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
              reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len) ||
        sig.size() != len || CRYPTO_memcmp(sig.data(), mac, len) != 0) {
      *error = "signature is invalid";
      return false;
    }
    // Dates are judged after the signature, so a token signed with the wrong key is reported as
    // such even when it has also expired.
    if (!CheckTimes(v.claims, now, error)) return false;
    *out = std::move(v);
    return true;
  }

 private:
  std::string secret_;
};

class PublicKeyVerifier final : public Verifier {
 public:
  // Takes ownership of the key; alg must match the key's type, as FromPublicKeyPem arranges.
  PublicKeyVerifier(Pkey key, std::string alg) : key_(std::move(key)), alg_(std::move(alg)) {}
  std::string Algorithm() const override { return alg_; }
  bool Verify(std::string_view token, Verified* out, std::string* error,
              std::chrono::system_clock::time_point now) const override {
    std::string sig;
    Verified v;
    if (!Parse(token, alg_, &v, &sig, error)) return false;
    std::string_view signing = token.substr(0, token.rfind('.'));
    std::string der;
    if (alg_ == "ES256") {
      // JWS carries r||s; OpenSSL verifies DER.
      if (sig.size() != 64) {
        *error = "signature is invalid";
        return false;
      }
      ECDSA_SIG* es = ECDSA_SIG_new();
      // Each half is a 32-byte big-endian number: r from bytes 0 to 31, s from 32 to 63.
      BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr);
      BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr);
      // Hands r and s over to es, so freeing es frees them too.
      ECDSA_SIG_set0(es, r, s);
      // A null buffer makes i2d_ECDSA_SIG allocate one, which is released below once copied. The
      // DER length varies with the numbers, up to 72 bytes for P-256.
      unsigned char* buf = nullptr;
      int n = i2d_ECDSA_SIG(es, &buf);
      ECDSA_SIG_free(es);
      if (n <= 0) {
        *error = "signature is invalid";
        return false;
      }
      der.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      OPENSSL_free(buf);
      sig = der;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Only 1 means a match; a mismatch gives 0 and an error may be negative, so a plain truth test
    // would accept errors.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(signing.data()), signing.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
      *error = "signature is invalid";
      return false;
    }
    if (!CheckTimes(v.claims, now, error)) return false;
    *out = std::move(v);
    return true;
  }

 private:
  Pkey key_;
  std::string alg_;
};

}  // namespace

std::optional<std::string> Base64UrlDecode(std::string_view in) {
  // The URL alphabet without padding; unused trailing bits must be zero, so
  // each text has one decoding.
  std::string out;
  if (!text::DecodeBase64(in,
                          {.alphabet = text::Base64Rules::Alphabet::kUrl,
                           .padding = text::Base64Rules::Padding::kRefused,
                           .canonical = true},
                          &out))
    return std::nullopt;
  return out;
}

std::string Base64UrlEncode(std::string_view in) { return text::Base64Url(in); }

std::unique_ptr<Verifier> Verifier::FromPublicKeyPem(const std::string& pem, std::string* error) {
  // The BIO reads pem in place, and the parsed key no longer needs it, so it can be freed at once.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Pkey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key) {
    *error = "token verification key is not a PEM public key";
    return nullptr;
  }
  // The key's own type picks the algorithm here, once, for the verifier's whole life.
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
      if (EVP_PKEY_get_bits(key.get()) < 2048) {
        *error = "token verification key: RSA keys need at least 2048 bits";
        return nullptr;
      }
      return std::make_unique<PublicKeyVerifier>(std::move(key), "RS256");
    case EVP_PKEY_EC: {
      char group[64] = {0};
      size_t len = 0;
      // prime256v1 is OpenSSL's name for P-256. Other curves would not fit the 64-byte signature
      // that Verify expects.
      if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1 || std::string(group) != "prime256v1") {
        *error = "token verification key: only P-256 EC keys are accepted";
        return nullptr;
      }
      return std::make_unique<PublicKeyVerifier>(std::move(key), "ES256");
    }
    default:
      *error = "token verification key: only RSA and EC P-256 keys are accepted";
      return nullptr;
  }
}

// Allocates a new object for each call; CachingVerifier overrides this to share one between calls.
std::shared_ptr<const Verified> Verifier::VerifyShared(std::string_view token, std::string* error,
                                                       std::chrono::system_clock::time_point now) const {
  auto v = std::make_shared<Verified>();
  if (!Verify(token, v.get(), error, now)) return nullptr;
  return v;
}

std::unique_ptr<Verifier> Verifier::FromSecret(std::string secret) {
  return std::make_unique<HmacVerifier>(std::move(secret));
}

std::unique_ptr<Verifier> Verifier::FromPublicKeySetting(const std::string& setting, std::string* error) {
  // The marker may stand anywhere, so PEM text with leading lines still counts as text; anything
  // else is taken as a path.
  if (setting.find("-----BEGIN") != std::string::npos) return FromPublicKeyPem(setting, error);
  std::string pem, why;
  if (!text::ReadFile(setting, &pem, &why)) {
    *error = "cannot read token verification key file " + setting + ": " + why;
    return nullptr;
  }
  return FromPublicKeyPem(pem, error);
}

std::unique_ptr<Verifier> Verifier::FromSecretFile(const std::string& path, std::string* error) {
  std::string secret, why;
  if (!text::ReadFile(path, &secret, &why)) {
    *error = "cannot read token secret file " + path + ": " + why;
    return nullptr;
  }
  // For " abc\n", b is 1 and e is 3, giving "abc". Inner white space stays, and a file of white
  // space alone yields npos and is refused as empty.
  auto b = secret.find_first_not_of(" \t\r\n");
  auto e = secret.find_last_not_of(" \t\r\n");
  secret = b == std::string::npos ? std::string() : secret.substr(b, e - b + 1);
  if (secret.empty()) {
    *error = "token secret file " + path + " is empty";
    return nullptr;
  }
  return FromSecret(std::move(secret));
}

}  // namespace oskel::jwt
