#pragma once
// Remembers the reply a handler built from the texts of the newest snapshot
// row. Rows are written once per collection cycle and read by every call in
// between, so a call that reads the same texts again gets a copy of the
// reply instead of decoding them again. The texts themselves are the key:
// a different row with equal texts gives the same reply, and any change of
// a text decodes afresh. Only successful decodes are remembered, so a row
// that does not decode is reported (and logged) on every call.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace oskel::service {

template <class Reply>
class ReplyMemo {
 public:
  // A copy of the remembered reply when it was built from exactly `texts`.
  std::unique_ptr<Reply> Find(const std::vector<const std::string*>& texts) const {
    std::shared_ptr<const Reply> reply;
    {
      std::lock_guard lock(mu_);
      if (!reply_ || texts.size() != texts_.size()) return nullptr;
      for (size_t i = 0; i < texts.size(); ++i) {
        if (*texts[i] != texts_[i]) return nullptr;
      }
      reply = reply_;
    }
    return std::make_unique<Reply>(*reply);
  }

  void Remember(const std::vector<const std::string*>& texts, const Reply& reply) {
    std::vector<std::string> copy;
    copy.reserve(texts.size());
    for (const auto* t : texts) copy.push_back(*t);
    auto kept = std::make_shared<const Reply>(reply);
    std::lock_guard lock(mu_);
    texts_ = std::move(copy);
    reply_ = std::move(kept);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  std::shared_ptr<const Reply> reply_;
};

}  // namespace oskel::service
