#pragma once

// A count of something the process holds (calls, request body bytes,
// connections) against a bound. Whoever owns the bound makes one Budget and
// passes it to every user; a user takes before it holds and gives back once
// it no longer does. Safe from any thread.

#include <atomic>
#include <cstdint>

namespace oskel::net {

class Budget {
 public:
  // `bound` 0: no bound.
  explicit Budget(std::uint64_t bound = 0) : bound_(bound) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  void SetBound(std::uint64_t bound) { bound_.store(bound, std::memory_order_relaxed); }
  std::uint64_t Bound() const { return bound_.load(std::memory_order_relaxed); }
  std::uint64_t Held() const { return held_.load(std::memory_order_acquire); }
  // What is left below the bound (0 past it, or when there is no bound).
  std::uint64_t Left() const {
    const std::uint64_t bound = Bound(), held = Held();
    return bound > held ? bound - held : 0;
  }

  // Takes `n` unless that, with `beside` held elsewhere against the same
  // bound, would pass the bound by more than `reserve`; a refusal is
  // counted.
  bool TryTake(std::uint64_t n = 1, std::uint64_t reserve = 0, std::uint64_t beside = 0) {
    const std::uint64_t bound = Bound();
    std::uint64_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bound != 0 && held + beside + n > bound + reserve) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_acq_rel));
    return true;
  }
  void Give(std::uint64_t n = 1) { held_.fetch_sub(n, std::memory_order_acq_rel); }

  // Refusals since the start.
  std::uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> bound_;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace oskel::net
