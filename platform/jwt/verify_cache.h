#pragma once
// A Verifier that remembers the tokens that verified, until each one's
// expiry: the signature of a token a caller sends call after call is checked
// once. Entries are keyed by the SHA-256 of the token (the token itself is
// never kept), at most `capacity` of them; when full, the cache starts over.
// A token outside its validity window, or one not seen before, goes to the
// inner verifier, so every refusal and its text stay the inner one's.

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/jwt/jwt.h"

namespace oskel::jwt {

class CachingVerifier final : public Verifier {
 public:
  CachingVerifier(std::shared_ptr<const Verifier> inner, size_t capacity = 4096)
      : inner_(std::move(inner)), capacity_(capacity) {}

  bool Verify(std::string_view token, Verified* out, std::string* error,
              std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const override;
  std::shared_ptr<const Verified> VerifyShared(
      std::string_view token, std::string* error,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const override;
  std::string Algorithm() const override { return inner_->Algorithm(); }

  size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<const Verified> verified;
    long long notBefore = 0;  // seconds since the epoch; 0: none
    long long expires = 0;
    bool ValidAt(long long at) const { return at < expires && (notBefore == 0 || at >= notBefore); }
  };
  using Key = std::array<unsigned char, 32>;  // SHA-256 of the token
  struct KeyHash {
    size_t operator()(const Key& k) const {
      size_t h;
      std::memcpy(&h, k.data(), sizeof h);
      return h;
    }
  };
  static Key Digest(std::string_view token);

  std::shared_ptr<const Verifier> inner_;
  size_t capacity_;
  // Looked up by every call on every loop, written only for new tokens.
  mutable std::shared_mutex mu_;
  mutable std::unordered_map<Key, Entry, KeyHash> entries_;
};

}  // namespace oskel::jwt
