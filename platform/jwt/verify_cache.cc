#include "platform/jwt/verify_cache.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cmath>
#include <limits>

namespace oskel::jwt {
namespace {

// A numeric date claim in whole seconds, or 0. Entries are checked at whole
// seconds, so a fraction is rounded the way that keeps the entry within the
// claim's own time: a not-before time (`up`) up, an expiry down. Dates
// outside the range of long long are held at its ends.
long long Seconds(const nlohmann::json& claims, const char* name, bool up) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return 0;
  const double t = up ? std::ceil(it->get<double>()) : std::floor(it->get<double>());
  // 2^63, the first double past the range (itself a double exactly).
  constexpr double kPast = 9223372036854775808.0;
  if (t >= kPast) return std::numeric_limits<long long>::max();
  if (t < -kPast) return std::numeric_limits<long long>::min();
  return static_cast<long long>(t);
}

}  // namespace

CachingVerifier::Key CachingVerifier::Digest(std::string_view token) {
  static_assert(SHA256_DIGEST_LENGTH == std::tuple_size_v<Key>);
  // Fetched once: the one-shot SHA256() looks the algorithm up in the
  // provider store (under its lock) on every call. Never freed, like the
  // store it comes from.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // One context a thread, initialised again for each token: the one-shot
  // EVP_Digest() allocates and frees a context and its state every call.
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context local;
  Key d;
  unsigned int n = 0;
  if (sha256 == nullptr || local.ctx == nullptr || EVP_DigestInit_ex2(local.ctx, sha256, nullptr) != 1 ||
      EVP_DigestUpdate(local.ctx, token.data(), token.size()) != 1 ||
      EVP_DigestFinal_ex(local.ctx, d.data(), &n) != 1 || n != d.size())
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return d;
}

bool CachingVerifier::Verify(std::string_view token, Verified* out, std::string* error,
                             std::chrono::system_clock::time_point now) const {
  auto v = VerifyShared(token, error, now);
  if (!v) return false;
  *out = *v;
  return true;
}

std::shared_ptr<const Verified> CachingVerifier::VerifyShared(std::string_view token, std::string* error,
                                                              std::chrono::system_clock::time_point now) const {
  const Key key = Digest(token);
  const long long at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  bool stale = false;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (it->second.ValidAt(at)) return it->second.verified;
      stale = true;
    }
  }
  if (stale) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && !it->second.ValidAt(at)) entries_.erase(it);
  }
  auto v = std::make_shared<Verified>();
  if (!inner_->Verify(token, v.get(), error, now)) return nullptr;
  Entry e;
  e.expires = Seconds(v->claims, "exp", false);
  e.notBefore = Seconds(v->claims, "nbf", true);
  std::shared_ptr<const Verified> shared = std::move(v);
  // Tokens without an expiry are refused by the inner verifier; keep only
  // what has one.
  if (e.expires > at) {
    e.verified = shared;
    std::unique_lock lock(mu_);
    if (entries_.size() >= capacity_) entries_.clear();
    entries_[key] = std::move(e);
  }
  return shared;
}

size_t CachingVerifier::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace oskel::jwt
