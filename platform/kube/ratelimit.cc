/*
 * Implements a token bucket that refills lazily: no timer runs, each attempt first credits the
 * time since the last refill and then takes a token, both under mu_. Wait takes its token through
 * Reserve, which may push the balance below zero so that waiting callers line up behind one
 * another, and sleeps without holding the lock.
 */
#include "platform/kube/oskel_kube/ratelimit.h"

#include <algorithm>
#include <thread>

namespace oskel::kube {

TokenBucketRateLimiter::TokenBucketRateLimiter(double qps, int burst)
    : qps_(qps), burst_(burst), tokens_(burst), last_(Clock::now()) {}

void TokenBucketRateLimiter::Refill(Clock::time_point now) {
  double elapsed = std::chrono::duration<double>(now - last_).count();
  if (elapsed > 0) {
    tokens_ = std::min<double>(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
}

bool TokenBucketRateLimiter::TryAccept() {
  std::lock_guard<std::mutex> lock(mu_);
  Refill(Clock::now());
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  return false;
}

Duration TokenBucketRateLimiter::Reserve() {
  std::lock_guard<std::mutex> lock(mu_);
  Refill(Clock::now());
  // The balance may go negative: at 5 qps a caller that brings it to -1 waits 0.2 s, the next one
  // at -2 waits 0.4 s.
  tokens_ -= 1;
  if (tokens_ >= 0 || qps_ <= 0) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / qps_));
}

Error TokenBucketRateLimiter::Wait(const Context& ctx) {
  if (auto err = ctx.Err()) return err;
  Duration wait = Reserve();
  if (wait <= Duration::zero()) return {};
  auto until = Clock::now() + wait;
  if (auto dl = ctx.Deadline(); dl && *dl < until) {
    // Give the token back: the call cannot wait that long.
    std::lock_guard<std::mutex> lock(mu_);
    tokens_ += 1;
    return Error::New("rate: Wait(n=1) would exceed context deadline");
  }
  while (Clock::now() < until) {
    if (auto err = ctx.Err()) return err;
    std::this_thread::sleep_for(std::min<Duration>(until - Clock::now(), std::chrono::milliseconds(50)));
  }
  return {};
}

}  // namespace oskel::kube
