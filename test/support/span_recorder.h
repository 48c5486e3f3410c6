#pragma once
// A span processor that keeps every span that ends, for tests to read.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/otel/sdk.h"

namespace oskel::testing {

class SpanRecorder final : public otel::SpanProcessor {
 public:
  void OnEnd(std::unique_ptr<otel::SpanData> span) override {
    std::lock_guard lock(mu_);
    spans_.push_back(std::move(span));
  }
  bool ForceFlush(std::chrono::milliseconds) override { return true; }
  std::string Shutdown(std::chrono::milliseconds) override { return {}; }

  // The spans ended so far, in the order they ended; valid while the
  // recorder lives.
  std::vector<const otel::SpanData*> Ended() const {
    std::lock_guard lock(mu_);
    std::vector<const otel::SpanData*> out;
    for (const auto& s : spans_) out.push_back(s.get());
    return out;
  }
  // The first ended span named `name`, or null.
  const otel::SpanData* Find(const std::string& name) const {
    std::lock_guard lock(mu_);
    for (const auto& s : spans_)
      if (s->name == name) return s.get();
    return nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<otel::SpanData>> spans_;
};

}  // namespace oskel::testing
