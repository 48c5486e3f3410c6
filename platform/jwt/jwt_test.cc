/*
 * Makes real keys and tokens with OpenSSL and runs them through the plain and the caching
 * verifiers. Token builds the signed text and appends whatever its callback returns, so a test can
 * pair any algorithm name with any signature. Sign and the HMAC helpers supply those callbacks.
 * Most checks compare exact error texts, so rewording a message in the verifier breaks them. The
 * last test passes its own instants instead of the current time, to reach fractions of a second.
 */
#include "platform/jwt/jwt.h"
#include "platform/jwt/verify_cache.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace {

using oskel::jwt::Base64UrlDecode;
using oskel::jwt::Base64UrlEncode;
using oskel::jwt::Verified;
using oskel::jwt::Verifier;
using nlohmann::json;

// Holds a raw key pointer with no destructor, so the test that made the key frees it.
struct Key {
  EVP_PKEY* pkey;
  std::string public_pem;
};

Key MakeKey(bool ec) {
  EVP_PKEY* k = ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k);
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied to pem before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return {k, pem};
}

// Signs with SHA-256 and returns the bytes a token carries: the RSA signature as it is, or for EC
// the DER form unpacked to the 64 bytes of r and s. This is the reverse of the conversion in the
// public-key verifier.
std::string Sign(const Key& key, const std::string& input, bool ec) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.pkey);
  size_t len = 0;
  // With a null buffer this call only reports the largest size the signature can take.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // An ECDSA signature in DER may be shorter than that upper bound, and the second call has set
  // len to the true size.
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  if (!ec) return sig;
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets a separate one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  std::string raw(64, '\0');
  // Padding keeps each number at 32 bytes. Without it an r with a leading zero byte would take 31
  // and leave s out of place. Both numbers still belong to es.
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(es);
  return raw;
}

// The callback receives the encoded header and payload joined by a dot, exactly the text the
// verifier checks.
std::string Token(const std::string& alg, const json& claims, const std::function<std::string(const std::string&)>& sign) {
  std::string input = Base64UrlEncode(json{{"alg", alg}, {"typ", "JWT"}}.dump()) + "." + Base64UrlEncode(claims.dump());
  return input + "." + Base64UrlEncode(sign(input));
}

// Whole seconds since the epoch, offset from now; a negative argument gives a past date, as In(-5)
// does for the expired case.
long long In(int seconds) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
         seconds;
}

TEST(Base64Url, RoundTripAndRejects) {
  for (std::string s : {"", "a", "ab", "abc", "\xff\xfe\xfd\x00z"}) EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(s)), s);
  // Y is 24 and Q is 16, so the twelve bits are 01100001, the letter a, and four zero bits. R is
  // 17 and sets the last of those four, which is why "YR" is refused below.
  EXPECT_EQ(Base64UrlDecode("YQ"), "a");
  EXPECT_FALSE(Base64UrlDecode("YQ==").has_value());
  EXPECT_FALSE(Base64UrlDecode("YR").has_value());  // stray low bits
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(Base64UrlDecode("Y").has_value());
  // Plus and slash belong to the standard alphabet; the URL one has minus and underscore in their
  // place.
  EXPECT_FALSE(Base64UrlDecode("a+b/").has_value());
}

TEST(Verifier, PinsTheAlgorithmToTheKey) {
  Key rsa = MakeKey(false), ec = MakeKey(true), other = MakeKey(false);
  std::string err;
  auto rs = Verifier::FromPublicKeyPem(rsa.public_pem, &err);
  ASSERT_TRUE(rs) << err;
  auto es = Verifier::FromPublicKeyPem(ec.public_pem, &err);
  ASSERT_TRUE(es) << err;
  EXPECT_EQ(rs->Algorithm(), "RS256");
  EXPECT_EQ(es->Algorithm(), "ES256");
  auto hs = Verifier::FromSecret("s3cret");

  const json good = {{"preferred_username", "alice"}, {"exp", In(300)}};
  auto rsa_sign = [&](const std::string& in) { return Sign(rsa, in, false); };
  auto ec_sign = [&](const std::string& in) { return Sign(ec, in, true); };
  // Returns a signing callback for a secret. The inner lambda copies key, because the outer
  // parameter is gone by the time Token calls it.
  auto hmac = [](const std::string& key) {
    return [key](const std::string& in) {
      unsigned char mac[32];
      unsigned int len = 0;
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(in.data()),
           in.size(), mac, &len);
      return std::string(reinterpret_cast<char*>(mac), len);
    };
  };

  // One token, the verifier to try it on and the exact error text expected.
  struct Case {
    const char* what;
    const Verifier* v;
    std::string token;
    const char* error;  // null: verifies
  };
  std::string rs_good = Token("RS256", good, rsa_sign);
  std::string tampered = rs_good;
  // Changes the payload's third character while the signature stays. The claims are dumped in key
  // order and start with {"e, encoded as "eyJl"; J becomes K, which is still base64url but turns
  // the third byte into 0xA5. That is not valid UTF-8, so the JSON parser refuses the token before
  // its signature is looked at.
  tampered[tampered.find('.') + 3] ^= 1;
  const Case cases[] = {
      {"RS256", rs.get(), rs_good, nullptr},
      {"ES256", es.get(), Token("ES256", good, ec_sign), nullptr},
      {"HS256", hs.get(), Token("HS256", good, hmac("s3cret")), nullptr},
      {"wrong secret", hs.get(), Token("HS256", good, hmac("guess")), "signature is invalid"},
      {"other RSA key", rs.get(), Token("RS256", good, [&](const std::string& in) { return Sign(other, in, false); }),
       "signature is invalid"},
      {"tampered payload", rs.get(), tampered, nullptr /* checked below */},
      {"alg none", rs.get(), Token("none", good, [](const std::string&) { return std::string(); }),
       "token is unverifiable: signing method is not RS256"},
      {"HMAC over the public key", rs.get(), Token("HS256", good, hmac(rsa.public_pem)),
       "token is unverifiable: signing method is not RS256"},
      {"expired", rs.get(), Token("RS256", {{"preferred_username", "a"}, {"exp", In(-5)}}, rsa_sign), "token is expired"},
      {"no exp", rs.get(), Token("RS256", {{"preferred_username", "a"}}, rsa_sign), "token has no expiry"},
      {"not yet valid", rs.get(), Token("RS256", {{"exp", In(300)}, {"nbf", In(200)}}, rsa_sign), "token is not valid yet"},
      {"two segments", rs.get(), "a.b", "token contains an invalid number of segments"},
      {"four segments", rs.get(), "a.b.c.d", "token contains an invalid number of segments"},
      {"bad base64", rs.get(), "a*.b.c", "token is malformed: illegal base64 data"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so no claims or error text carry over from the one before.
    Verified out;
    std::string e;
    bool ok = c.v->Verify(c.token, &out, &e);
    // This case asserts the refusal alone and leaves its message open.
    if (std::string(c.what) == "tampered payload") {
      EXPECT_FALSE(ok) << c.what;
      continue;
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << c.what << ": " << e;
      // The cases that verify all carry the claims in good, hence the one expected name.
      EXPECT_EQ(out.claims.value("preferred_username", ""), "alice") << c.what;
    } else {
      EXPECT_FALSE(ok) << c.what;
      EXPECT_EQ(e, c.error) << c.what;
    }
  }
  // The verifiers parsed their own keys from the PEM text; these are the signing keys, freed after
  // their last use.
  EVP_PKEY_free(rsa.pkey);
  EVP_PKEY_free(ec.pkey);
  EVP_PKEY_free(other.pkey);
}

TEST(Verifier, RefusesUnusableKeys) {
  std::string err;
  EXPECT_EQ(Verifier::FromPublicKeyPem("not a key", &err), nullptr);
  EXPECT_EQ(err, "token verification key is not a PEM public key");
  // A key or secret file that cannot be read: its path and the reason.
  const std::string dir = ::testing::TempDir() + "/jwt_key_files";
  std::filesystem::create_directories(dir);
  // Opening the stream creates the file, and the temporary closes it at once with nothing written.
  std::ofstream(dir + "/empty");
  struct FileCase {
    bool secret;
    std::string path, error;
  } files[] = {
      {false, "/nonexistent/key.pem", "cannot read token verification key file /nonexistent/key.pem: No such file or directory"},
      {false, dir, "cannot read token verification key file " + dir + ": Is a directory"},
      {true, dir + "/missing", "cannot read token secret file " + dir + "/missing: No such file or directory"},
      {true, dir, "cannot read token secret file " + dir + ": Is a directory"},
      {true, dir + "/empty", "token secret file " + dir + "/empty is empty"},
  };
  for (const FileCase& c : files) {
    SCOPED_TRACE(c.path);
    err.clear();
    // The secret flag picks the factory, since the two word their errors differently.
    auto key = c.secret ? Verifier::FromSecretFile(c.path, &err) : Verifier::FromPublicKeySetting(c.path, &err);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(err, c.error);
  }
  std::filesystem::remove_all(dir);
  // A well-formed RSA key that parses, so the refusal comes from the 2048-bit minimum and not from
  // the PEM reader.
  EVP_PKEY* small = EVP_RSA_gen(1024);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, small);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  EXPECT_EQ(Verifier::FromPublicKeyPem(std::string(data, static_cast<size_t>(n)), &err), nullptr);
  BIO_free(bio);
  EVP_PKEY_free(small);
}

}  // namespace

namespace {

// The HS256 signature as raw bytes; 32 is the size of a SHA-256 result.
std::string Hs256(const std::string& secret, const std::string& input) {
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

}  // namespace

TEST(CachingVerifier, RemembersOnlyGoodTokensAndOnlyUntilTheyExpire) {
  const std::string secret = "cache-test-secret";
  std::shared_ptr<const oskel::jwt::Verifier> inner = oskel::jwt::Verifier::FromSecret(secret);
  // A capacity of two lets the loop at the end fill the cache with few tokens.
  oskel::jwt::CachingVerifier cache(inner, 2);
  auto sign = [&](const std::string& in) { return Hs256(secret, in); };
  const std::string good = Token("HS256", json{{"preferred_username", "root"}, {"exp", In(60)}}, sign);

  oskel::jwt::Verified v;
  std::string error;
  ASSERT_TRUE(cache.Verify(good, &v, &error)) << error;
  EXPECT_EQ(v.claims["preferred_username"], "root");
  EXPECT_EQ(cache.Size(), 1u);
  ASSERT_TRUE(cache.Verify(good, &v, &error));  // from the cache
  EXPECT_EQ(v.claims["preferred_username"], "root");
  // Every caller of a remembered token shares its one verified object.
  auto shared = cache.VerifyShared(good, &error);
  ASSERT_NE(shared, nullptr) << error;
  // Compares the pointers, not the claims: the second call must return the same object.
  EXPECT_EQ(cache.VerifyShared(good, &error), shared);
  EXPECT_EQ(shared->claims["preferred_username"], "root");
  // A token one byte off a remembered one is never taken for it.
  std::string near = good;
  // Picks a letter that differs from the present one. An A becomes B, whose low bits the decoder
  // refuses; any other letter becomes A, which changes the signature. The token's digest differs
  // too, so the entry for good is not found.
  near.back() = near.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(cache.Verify(near, &v, &error));

  // Past its expiry the remembered token is refused by the inner verifier's own rule.
  EXPECT_FALSE(cache.Verify(good, &v, &error, std::chrono::system_clock::now() + std::chrono::minutes(5)));
  EXPECT_FALSE(error.empty());
  // The outdated entry is erased before the inner verifier is asked, and its refusal stores
  // nothing.
  EXPECT_EQ(cache.Size(), 0u);

  // A token that does not verify is never remembered; the cache stays bounded.
  std::string tampered = good;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(cache.Verify(tampered, &v, &error));
  // Cleared so that the text checked below can only come from VerifyShared.
  error.clear();
  EXPECT_EQ(cache.VerifyShared(tampered, &error), nullptr);
  EXPECT_FALSE(error.empty());
  // Starting from an empty cache of two, the sizes run 1, 2, 1, 2, 1: a new token that finds the
  // cache full clears it first.
  for (int i = 0; i < 5; ++i) {
    const std::string t = Token("HS256", json{{"preferred_username", "u" + std::to_string(i)}, {"exp", In(60)}}, sign);
    ASSERT_TRUE(cache.Verify(t, &v, &error)) << error;
    EXPECT_EQ(v.claims["preferred_username"], "u" + std::to_string(i));
    EXPECT_LE(cache.Size(), 2u);
  }
}

TEST(CachingVerifier, AnswersAsTheInnerVerifierAtFractionsOfASecondAndFarDates) {
  const std::string secret = "cache-test-secret";
  std::shared_ptr<const oskel::jwt::Verifier> inner = oskel::jwt::Verifier::FromSecret(secret);
  oskel::jwt::CachingVerifier cache(inner, 4);
  auto sign = [&](const std::string& in) { return Hs256(secret, in); };
  using std::chrono::milliseconds;
  // A fixed whole second, so the results do not depend on when the test runs.
  const auto second = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  oskel::jwt::Verified v;
  std::string error;

  // Valid from half a second into `second`: remembered once it verified,
  // the entry must not let it pass earlier in that second.
  const std::string later = Token("HS256", json{{"exp", 1800000000}, {"nbf", 1700000000.5}}, sign);
  // The inner verifier accepts at .7 and the entry's start is rounded up to 1700000001. The next
  // call, at .2, counts as second 1700000000, so the entry does not answer and the inner verifier
  // refuses.
  ASSERT_TRUE(cache.Verify(later, &v, &error, second + milliseconds(700))) << error;
  EXPECT_FALSE(cache.Verify(later, &v, &error, second + milliseconds(200)));
  EXPECT_EQ(error, "token is not valid yet");
  // Expiring half a second into `second`: not past it from an entry either.
  const std::string soon = Token("HS256", json{{"exp", 1700000000.5}}, sign);
  // Remembered at second 1699999999 with its expiry rounded down to 1700000000. At .6 the whole
  // second equals that expiry, so the entry no longer answers and the inner verifier sees .6 past
  // .5.
  ASSERT_TRUE(cache.Verify(soon, &v, &error, second - milliseconds(300))) << error;
  EXPECT_FALSE(cache.Verify(soon, &v, &error, second + milliseconds(600)));
  EXPECT_EQ(error, "token is expired");

  // An expiry past what whole seconds in a long long hold is remembered,
  // as a far one.
  const std::string far = Token("HS256", json{{"exp", 1e300}}, sign);
  // The growth is measured from here, so the check does not depend on what the earlier tokens left
  // behind.
  const std::size_t before = cache.Size();
  ASSERT_TRUE(cache.Verify(far, &v, &error, second)) << error;
  EXPECT_EQ(cache.Size(), before + 1);
  // The stored expiry is held at the largest long long, so a century later the entry still
  // answers.
  EXPECT_TRUE(cache.Verify(far, &v, &error, second + std::chrono::hours(24 * 365 * 100)));
}
