/*
 * Provides the two ways to end work early: a StopChannel that is closed once and wakes its
 * waiters, and a Context that carries cancellation and a deadline down a chain of parents.
 * Contexts hold no timer or thread; a holder learns of the end by calling Err, which walks the
 * chain each time. FromStop ties the two together, and Until repeats a task until its channel
 * closes.
 */
#include "platform/kube/oskel_kube/context.h"

#include <spdlog/spdlog.h>

namespace oskel::kube {

StopChannel::StopChannel() : state_(std::make_shared<State>()) {}

bool StopChannel::Close() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Only the call that really closes returns true, so one of several competing closers can tell it
  // was first.
  if (state_->closed) return false;
  state_->closed = true;
  state_->cv.notify_all();
  return true;
}

bool StopChannel::IsClosed() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->closed;
}

void StopChannel::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->closed; });
}

bool StopChannel::WaitFor(Duration d) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  // True means closed, false means the full time passed; the predicate keeps spurious wakeups from
  // ending the wait early.
  return state_->cv.wait_for(lock, d, [&] { return state_->closed; });
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithTimeout(Duration d) const {
  auto s = std::make_shared<State>();
  // The parent's own limits still hold: a child given 30 seconds under a parent with 5 left ends
  // after 5.
  s->parent = state_;
  s->deadline = Clock::now() + d;
  return Context(s);
}

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  return Context(s);
}

Context Context::FromStop(const StopChannel& stop) {
  auto s = std::make_shared<State>();
  s->stop = stop;
  return Context(s);
}

// Marks this node only. Contexts derived from it see the mark through their parent links, while
// its parents go on.
void Context::Cancel() const { state_->cancelled = true; }

Error Context::Err() const {
  bool deadlineHit = false;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // Cancellation anywhere in the chain returns at once, while a passed deadline is only
    // remembered, so cancellation wins when both apply.
    if (s->cancelled || (s->stop && s->stop->IsClosed())) return Error::New("context canceled");
    if (s->deadline && Clock::now() >= *s->deadline) deadlineHit = true;
  }
  if (deadlineHit) return Error::New("context deadline exceeded");
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> out;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!out || *s->deadline < *out)) out = s->deadline;
  }
  return out;
}

void Until(const std::function<void()>& f, Duration period, const StopChannel& stop) {
  // A channel already closed means f is not run at all; otherwise the first run is immediate.
  while (!stop.IsClosed()) {
    // A failed run is logged and the loop goes on, so one bad round does not end a periodic task.
    try {
      f();
    } catch (const std::exception& e) {
      SPDLOG_ERROR("task ended with an exception: {}", e.what());
    }
    // The period counts from the end of f, so runs do not overlap, and closing the channel cuts
    // the pause short.
    if (stop.WaitFor(period)) return;
  }
}

}  // namespace oskel::kube
