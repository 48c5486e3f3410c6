#include "platform/net/line_limiter.h"

#include <utility>

namespace oskel::net {

bool LineLimiter::Admit(std::chrono::steady_clock::time_point now, std::uint64_t* held_back) {
  std::lock_guard<std::mutex> lock(mu_);
  if (any_ && now - last_ < every_) {
    ++held_;
    return false;
  }
  any_ = true;
  last_ = now;
  *held_back = std::exchange(held_, 0);
  return true;
}

}  // namespace oskel::net
