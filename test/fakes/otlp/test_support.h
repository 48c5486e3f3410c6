#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/otel/error_handler.h"

namespace oskel::fakes {

// Collects what the trace machinery reports, for tests.
class CollectingErrorHandler final : public otel::ErrorHandler {
 public:
  void Handle(const std::string& error) override {
    std::lock_guard lock(mu_);
    errors_.push_back(error);
    cv_.notify_all();
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }
  // Waits (bounded by a guard, not a timing check) for an error holding text.
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& e : errors_)
        if (e.find(text) != std::string::npos) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> errors_;
};

}  // namespace oskel::fakes
