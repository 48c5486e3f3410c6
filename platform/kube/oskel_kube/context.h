#pragma once
// Call contexts (cancellation and deadline), the stop signal, and the helper
// that runs a task again a period after it ends until the stop signal closes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/kube/oskel_kube/errors.h"

namespace oskel::kube {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// A signal that is closed once and never reopened. Copies share one signal.
class StopChannel {
 public:
  StopChannel();
  // Closes the signal; later calls do nothing. Returns true for the call that closed it.
  bool Close() const;
  bool IsClosed() const;
  // Waits until closed.
  void Wait() const;
  // Waits up to d; returns true when the signal is closed.
  bool WaitFor(Duration d) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

// The context of one call: ends when cancelled, when its deadline passes, or
// when a parent ends. Copies share one context.
class Context {
 public:
  // No deadline and no cancellation.
  static Context Background();
  Context WithTimeout(Duration d) const;
  Context WithCancel() const;
  // A context that ends when the stop signal closes.
  static Context FromStop(const StopChannel& stop);

  void Cancel() const;
  // The reason the context ended ("context canceled", "context deadline
  // exceeded"), or no error while it runs.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<State> parent;
    std::optional<StopChannel> stop;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Runs f, then waits `period` after it returns, and again, until stop closes.
// f is not started once stop has closed. Blocks until then.
void Until(const std::function<void()>& f, Duration period, const StopChannel& stop);

}  // namespace oskel::kube
