#pragma once
// The caller's context for storage calls: an optional deadline and an optional
// cancellation probe (for instance a gRPC ServerContext's IsCancelled). A call
// that has to wait for a pooled connection gives up when either fires; a call
// with a deadline also bounds its statement by the time left.

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "platform/rpc/deadline.h"

namespace oskel::client::db {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static Context Background() { return Context(); }
  static Context WithDeadline(Clock::time_point deadline, std::function<bool()> cancelled = {}) {
    Context c;
    c.deadline_ = deadline;
    c.cancelled_ = std::move(cancelled);
    return c;
  }
  // A timeout too long for the clock is no deadline (in any unit: the
  // conversion to the clock's saturates rather than wraps).
  template <class Rep, class Period>
  static Context WithTimeout(std::chrono::duration<Rep, Period> timeout, std::function<bool()> cancelled = {}) {
    auto deadline = rpc::DeadlineAfter<Clock>(rpc::SaturatingNanos(timeout));
    if (!deadline) return WithCancel(std::move(cancelled));
    return WithDeadline(*deadline, std::move(cancelled));
  }
  static Context WithCancel(std::function<bool()> cancelled) {
    Context c;
    c.cancelled_ = std::move(cancelled);
    return c;
  }

  const std::optional<Clock::time_point>& Deadline() const { return deadline_; }
  bool Cancelled() const { return cancelled_ && cancelled_(); }
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }

 private:
  std::optional<Clock::time_point> deadline_;
  std::function<bool()> cancelled_;
};

}  // namespace oskel::client::db
