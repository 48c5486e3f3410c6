#pragma once
// Token-bucket rate limiter for the requests of a client.

#include <mutex>

#include "platform/kube/oskel_kube/context.h"

namespace oskel::kube {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Takes a token without waiting; false when none is available.
  virtual bool TryAccept() = 0;
  // Waits for a token; fails when the context ends first.
  virtual Error Wait(const Context& ctx) = 0;
  virtual double QPS() const = 0;
};

// A bucket of `burst` tokens, refilled at `qps` tokens a second; it starts full.
class TokenBucketRateLimiter : public RateLimiter {
 public:
  TokenBucketRateLimiter(double qps, int burst);
  bool TryAccept() override;
  Error Wait(const Context& ctx) override;
  double QPS() const override { return qps_; }
  int Burst() const { return burst_; }

 private:
  // Reserves a token; returns how long to wait before it may be used.
  Duration Reserve();
  void Refill(Clock::time_point now);

  const double qps_;
  const int burst_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace oskel::kube
