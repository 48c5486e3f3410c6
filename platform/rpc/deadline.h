#pragma once

// Deadline arithmetic that saturates instead of wrapping. gRPC allows
// timeouts of up to 99999999 hours, more than 64-bit nanosecond clocks hold
// (about 292 years): such a deadline cannot be represented and means, in
// effect, no deadline.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ratio>

namespace oskel::rpc {

// `d` in nanoseconds, clamped to what nanoseconds hold.
template <class Rep, class Period>
constexpr std::chrono::nanoseconds SaturatingNanos(std::chrono::duration<Rep, Period> d) {
  using Nanos = std::chrono::nanoseconds;
  // How many nanoseconds one tick of `d` is, and the most ticks that fit.
  using Ratio = std::ratio_divide<Period, std::nano>;
  static_assert(Ratio::den == 1, "finer than a nanosecond");
  constexpr auto kMaxTicks = std::numeric_limits<Nanos::rep>::max() / Ratio::num;
  if (d.count() > static_cast<Rep>(kMaxTicks)) return Nanos::max();
  if (d.count() < -static_cast<Rep>(kMaxTicks)) return Nanos::min();
  return Nanos(static_cast<Nanos::rep>(d.count()) * Ratio::num);
}

// `now` + `timeout` on `Clock`, or nothing (no deadline) when the sum lies
// past what the clock's time points hold. A timeout of zero or less gives
// `now`: already past.
template <class Clock>
std::optional<typename Clock::time_point> DeadlineAfter(std::chrono::nanoseconds timeout,
                                                        typename Clock::time_point now = Clock::now()) {
  using Duration = typename Clock::duration;
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  // Nanoseconds are at least as fine as the clock's ticks here.
  const auto room = Clock::time_point::max() - now;
  if (std::chrono::duration_cast<std::chrono::nanoseconds>(room) < timeout) return std::nullopt;
  return now + std::chrono::duration_cast<Duration>(timeout);
}

// The time from `now` until `deadline` (negative once it has passed),
// clamped to what nanoseconds hold.
template <class TimePoint>
std::chrono::nanoseconds TimeLeft(TimePoint deadline, TimePoint now) {
  using Rep = typename TimePoint::duration::rep;
  const Rep d = deadline.time_since_epoch().count(), n = now.time_since_epoch().count();
  Rep diff;
  if (__builtin_sub_overflow(d, n, &diff)) {
    return d > n ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  }
  return SaturatingNanos(typename TimePoint::duration(diff));
}

// A deadline on the system clock given as seconds and nanoseconds since the
// epoch (as gRPC keeps them), or nothing when it lies past what the clock
// holds.
std::optional<std::chrono::system_clock::time_point> SystemDeadline(int64_t seconds, int32_t nanos);

}  // namespace oskel::rpc
