#include "platform/jwt/verify_cache.h"

#include <openssl/sha.h>

namespace oskel::jwt {
namespace {

std::string Digest(std::string_view token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// A numeric date claim in whole seconds, or 0.
long long Seconds(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return 0;
  return static_cast<long long>(it->get<double>());
}

}  // namespace

bool CachingVerifier::Verify(std::string_view token, Verified* out, std::string* error,
                             std::chrono::system_clock::time_point now) const {
  const std::string key = Digest(token);
  const long long at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (at < it->second.expires && (it->second.notBefore == 0 || at >= it->second.notBefore)) {
        *out = *it->second.verified;
        return true;
      }
      entries_.erase(it);
    }
  }
  Verified v;
  if (!inner_->Verify(token, &v, error, now)) return false;
  Entry e;
  e.expires = Seconds(v.claims, "exp");
  e.notBefore = Seconds(v.claims, "nbf");
  *out = v;
  // Tokens without an expiry are refused by the inner verifier; keep only
  // what has one.
  if (e.expires > at) {
    e.verified = std::make_shared<const Verified>(std::move(v));
    std::lock_guard lock(mu_);
    if (entries_.size() >= capacity_) entries_.clear();
    entries_[key] = std::move(e);
  }
  return true;
}

size_t CachingVerifier::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace oskel::jwt
