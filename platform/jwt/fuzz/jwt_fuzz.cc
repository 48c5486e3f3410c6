// Fuzzes token verification as a request without a valid token reaches it:
// the "authorization" value read by both Bearer rules, and the token
// verified by an HS256, an ES256 and a caching verifier. Tokens the fuzzer
// signs itself, from header and claims text of the input, reach the claims
// checks past the signature.
//
// Input: a first byte, then text. The first byte's low two bits say what the
// text is: 0 an "authorization" value; 1 a header and claims, one line
// each, signed with HS256; 2 claims under an HS256 header, 3 under an
// ES256 header, signed so. Its other six bits move the time of the check on
// by half seconds.
//
// What must hold: nothing crashes; a signed token verifies exactly when its
// header names the key's algorithm, its claims are an object, "exp" is a
// number after the time of the check and "nbf", if any, a number not after
// it; one that verifies gives back the header and claims it was made of;
// the caching verifier answers as the verifier it caches; an error text
// never holds the token; base64url decodes a text only when that is how its
// bytes encode.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/jwt/bearer.h"
#include "platform/jwt/jwt.h"
#include "platform/jwt/verify_cache.h"

namespace jwt = oskel::jwt;
using nlohmann::json;

namespace {

// A key for this fuzz target only; it guards nothing.
constexpr std::string_view kTestKey = "oskel-fuzz-test-key-guards-nothing";

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "jwt_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// An EC P-256 test key made at start, and the verifiers.
struct Keys {
  EVP_PKEY* ec = nullptr;
  std::unique_ptr<jwt::Verifier> es;
  std::shared_ptr<const jwt::Verifier> hs;
  std::unique_ptr<jwt::CachingVerifier> cached;

  Keys() {
    ec = EVP_EC_gen("P-256");
    if (ec == nullptr) Fail("no EC test key");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, ec);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n)), error;
    BIO_free(bio);
    es = jwt::Verifier::FromPublicKeyPem(pem, &error);
    if (!es) Fail("EC test key refused", error);
    hs = jwt::Verifier::FromSecret(std::string(kTestKey));
    // Small, so that it fills and starts over.
    cached = std::make_unique<jwt::CachingVerifier>(hs, 8);
  }
};

const Keys& TheKeys() {
  static const Keys keys;
  return keys;
}

std::string Hs256(std::string_view input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kTestKey.data(), static_cast<int>(kTestKey.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// JWS ES256: r || s, 32 bytes each.
std::string Es256(EVP_PKEY* key, std::string_view input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  std::string der;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
    der.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
      Fail("ES256 signing failed");
    der.resize(len);
  } else {
    Fail("ES256 signing failed");
  }
  EVP_MD_CTX_free(ctx);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

// A text that decodes must be the encoding of what it decodes to.
void CheckBase64(std::string_view text) {
  if (auto bytes = jwt::Base64UrlDecode(text)) {
    if (jwt::Base64UrlEncode(*bytes) != text) Fail("base64url decoded a text that is not its bytes' encoding", text);
  }
}

struct Answer {
  bool ok = false;
  std::string error;
  jwt::Verified verified;
};

Answer Verify(const jwt::Verifier& v, std::string_view token, std::chrono::system_clock::time_point now) {
  Answer a;
  a.ok = v.Verify(token, &a.verified, &a.error, now);
  if (a.ok) {
    if (!a.verified.claims.is_object()) Fail("verified claims that are not an object");
  } else {
    if (a.error.empty()) Fail("a refusal without a reason");
    // A token of three segments is what a leak would look like.
    if (std::count(token.begin(), token.end(), '.') == 2 && token.size() > 4 &&
        a.error.find(token) != std::string::npos)
      Fail("an error text holds the token", a.error);
  }
  return a;
}

void CheckCachedAt(const Answer& inner, std::string_view token, std::chrono::system_clock::time_point now);

// The caching verifier answers as the one it caches, asked twice (the
// second time from its entry, if it kept one), at `now` and then at times
// a fraction of a second before and after it, which an entry made at `now`
// answers too.
void CheckCached(std::string_view token, std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  for (const auto at : {now, now - milliseconds(400), now + milliseconds(300)})
    CheckCachedAt(Verify(*TheKeys().hs, token, at), token, at);
}

void CheckCachedAt(const Answer& inner, std::string_view token, std::chrono::system_clock::time_point now) {
  for (int i = 0; i < 2; ++i) {
    const Answer c = Verify(*TheKeys().cached, token, now);
    if (c.ok != inner.ok || (!c.ok && c.error != inner.error) ||
        (c.ok && (c.verified.claims != inner.verified.claims || c.verified.header != inner.verified.header)))
      Fail(i == 0 ? "the caching verifier answers otherwise" : "the caching verifier's entry answers otherwise",
           c.ok ? "verified" : c.error);
  }
}

void CheckBearer(std::string_view value) {
  for (const jwt::BearerRule rule : {jwt::kAuthenticationRule, jwt::kIdentityRule}) {
    const jwt::BearerToken b = jwt::ParseBearer(value, rule);
    if (!b) {
      if (b.dots != 0 || !b.token.empty()) Fail("a refused value gives a token", value);
      continue;
    }
    if (b.token.data() < value.data() || b.token.data() + b.token.size() > value.data() + value.size())
      Fail("the token is not within the value", value);
    if (b.dots != static_cast<std::size_t>(std::count(b.token.begin(), b.token.end(), '.')))
      Fail("the token's dots miscounted", value);
    if (rule.blankSeparatedFields) {
      // (It may be empty: "Bearer" alone passes, its token then refused.)
      if (b.token.find_first_of(" \t\n\v\f\r") != std::string_view::npos)
        Fail("a blank-separated token with blanks", value);
    } else if (b.token != value.substr(value.find(' ') + 1)) {
      Fail("the token is not all after the first space", value);
    }
  }
}

// What the verifier must answer for a token made of `header` and `claims`
// and signed with the key of `alg`.
bool Expected(const std::string& header, const std::string& claims, const char* alg,
              std::chrono::system_clock::time_point now) {
  const json h = json::parse(header, nullptr, false), c = json::parse(claims, nullptr, false);
  if (h.is_discarded() || c.is_discarded() || !h.is_object() || !c.is_object()) return false;
  auto a = h.find("alg");
  if (a == h.end() || !a->is_string() || a->get<std::string>() != alg) return false;
  const double t = std::chrono::duration<double>(now.time_since_epoch()).count();
  auto exp = c.find("exp");
  if (exp == c.end() || !exp->is_number() || !(exp->get<double>() > t)) return false;
  auto nbf = c.find("nbf");
  return nbf == c.end() || (nbf->is_number() && nbf->get<double>() <= t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Keys& keys = TheKeys();
  const unsigned mode = data[0] & 3;
  // A time well after the seeds' "nbf" and before their "exp".
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                   std::chrono::milliseconds(500) * (data[0] >> 2);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (mode == 0) {
    CheckBearer(text);
    const jwt::BearerToken b = jwt::ParseBearer(text, jwt::kAuthenticationRule);
    const std::string_view token = b ? b.token : std::string_view(text);
    for (std::string_view rest = token;;) {
      const std::size_t dot = rest.find('.');
      CheckBase64(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    (void)Verify(*keys.es, token, now);
    CheckCached(token, now);
    return 0;
  }

  std::string header, claims;
  const char* alg = mode == 3 ? "ES256" : "HS256";
  if (mode == 1) {
    const std::size_t nl = text.find('\n');
    header = text.substr(0, nl);
    claims = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  } else {
    header = std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})";
    claims = text;
  }
  const std::string input = jwt::Base64UrlEncode(header) + "." + jwt::Base64UrlEncode(claims);
  const std::string token = input + "." + jwt::Base64UrlEncode(mode == 3 ? Es256(keys.ec, input) : Hs256(input));

  const jwt::Verifier& v = mode == 3 ? *keys.es : *keys.hs;
  const Answer a = Verify(v, token, now);
  if (a.ok != Expected(header, claims, alg, now))
    Fail(a.ok ? "a token verified that should not" : "a token refused that should verify", a.ok ? claims : a.error);
  if (a.ok && (a.verified.header != json::parse(header) || a.verified.claims != json::parse(claims)))
    Fail("a verified token's header or claims differ from what it was made of", claims);
  if (mode != 3) CheckCached(token, now);

  // The same token as an "authorization" value, by either rule.
  const std::string value = "Bearer " + token;
  CheckBearer(value);
  for (const jwt::BearerRule rule : {jwt::kAuthenticationRule, jwt::kIdentityRule}) {
    const jwt::BearerToken b = jwt::ParseBearer(value, rule);
    if (!b || b.token != token || b.dots != 2) Fail("a Bearer value lost its token", token);
  }
  return 0;
}
