#pragma once
// Shared reads on one event loop: calls that want the newest row of one
// table at the same moment share a database read, and no call is ever
// answered from a read that began before it arrived.
//
// A call that finds no read in flight starts one. A call that arrives while
// a read is in flight joins the next read, which starts as soon as the one in
// flight ends. A read starts once the loop has handled what is ready at the
// moment it is asked for, so the calls that arrive in one turn of the loop
// (requests of many connections woken together) share one read: each of them
// arrived before it began. Waiting calls are entries with completions, not threads: each
// keeps its own deadline (a timer on the loop) and can be cancelled, and a
// call that leaves takes nothing from the others. At most `maxWaiting` calls
// wait at once; the next one is answered at once with the "too many" outcome.
// A call that leaves (its deadline, a cancel) is taken out of its batch at
// once, so a read that never ends holds no more than the calls still waiting.
//
// The read in flight is told who still waits for it whenever a call that
// leaves changes that: the latest deadline among them (none when one waits
// for ever), or nobody; so it is waited for no longer than its calls wait.
//
// Each read is made for the first call of its batch still waiting: it runs
// under that call's trace context, so its statements are children of that
// call's span (one read, one set of spans, however many calls it answers).
//
// Everything here runs on the loop's thread: Join, Cancel and every
// completion.
//
// Time comes from a clock it is made with: `Now()`, and `MakeTimer(loop)`
// giving a timer with the steady timer's `expires_at`, `async_wait` and
// `cancel`. The program's is SteadyLoopClock; a clock moved by hand lets a
// test pass deadlines without waiting for them.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/client/db/waiters.h"
#include "platform/otel/context.h"

namespace oskel::db {

enum class ReadEnd { kDeadline, kCancelled, kTooMany };

// The steady clock and the loop's own timers.
struct SteadyLoopClock {
  using time_point = std::chrono::steady_clock::time_point;
  using Timer = boost::asio::steady_timer;
  time_point Now() const { return std::chrono::steady_clock::now(); }
  Timer MakeTimer(boost::asio::io_context& loop) const { return Timer(loop); }
};

template <class T, class Clock = SteadyLoopClock>
class LoopReads {
 public:
  using TimePoint = typename Clock::time_point;
  using Value = std::shared_ptr<const T>;
  using Done = std::function<void(Value)>;
  // Starts one read bounded by `timeoutMs` on the server (0: no bound), under
  // the trace context `parent`, and calls back with its outcome, on the loop.
  using Read = std::function<void(long long timeoutMs, const otel::Context& parent, std::function<void(T)>)>;
  // The outcome of a call that left before its read ended.
  using Ended = std::function<T(ReadEnd)>;
  // Who still waits for the read in flight: nobody (`anyone` false), or
  // calls until `until` at the latest (none: one of them waits for ever).
  using Waiters = client::db::Waiters<TimePoint>;
  using Follow = std::function<void(const Waiters&)>;
  // Whether a read's outcome is its calls' deadline passing (the database's
  // statement timeout, which is set from their deadlines, ended it).
  using DeadlinePassed = std::function<bool(const T&)>;

  class Entry {
   public:
    Entry(const Clock& clock, boost::asio::io_context& loop) : timer(clock.MakeTimer(loop)) {}
    bool finished = false;
    std::list<std::shared_ptr<Entry>>* batch = nullptr;  // the batch it waits in
    typename std::list<std::shared_ptr<Entry>>::iterator pos;
    std::optional<TimePoint> deadline;
    otel::Context trace;  // the call's trace context
    Done done;
    typename Clock::Timer timer;
  };
  using Ticket = std::shared_ptr<Entry>;

  // `follow` (may be empty) is told, on the loop, when a call that leaves
  // the read in flight changes who waits for it. A read whose outcome
  // `deadlinePassed` (may be empty) says is the deadline passing answers
  // none of its calls: each leaves at its own deadline, with the deadline's
  // outcome, as if the read were still under way.
  LoopReads(boost::asio::io_context& loop, Read read, Ended ended, size_t maxWaiting, Clock clock = {},
            Follow follow = {}, DeadlinePassed deadlinePassed = {})
      : loop_(loop),
        read_(std::move(read)),
        ended_(std::move(ended)),
        maxWaiting_(maxWaiting),
        clock_(std::move(clock)),
        follow_(std::move(follow)),
        deadlinePassed_(std::move(deadlinePassed)) {}

  ~LoopReads() { *alive_ = false; }

  // Adds a call under its trace context; `done` runs exactly once, never
  // inside Join.
  Ticket Join(std::optional<TimePoint> deadline, Done done, otel::Context trace = {}) {
    auto e = std::make_shared<Entry>(clock_, loop_);
    e->deadline = deadline;
    e->trace = std::move(trace);
    e->done = std::move(done);
    if (waiting_ >= maxWaiting_) {
      e->finished = true;
      Value v = std::make_shared<const T>(ended_(ReadEnd::kTooMany));
      boost::asio::post(loop_, [e, v] { e->done(v); });
      return e;
    }
    ++waiting_;
    if (deadline) {
      e->timer.expires_at(*deadline);
      e->timer.async_wait([this, alive = std::weak_ptr<bool>(alive_), w = std::weak_ptr<Entry>(e)](
                              const boost::system::error_code& ec) {
        auto a = alive.lock();
        auto entry = w.lock();
        if (ec || !a || !*a || !entry) return;
        leave(entry, ReadEnd::kDeadline);
      });
    }
    if (!reading_) {
      enqueue(current_, e);
      startSoon();
    } else {
      enqueue(next_, e);
    }
    return e;
  }

  // The caller went away: its completion runs now with the cancelled outcome.
  void Cancel(const Ticket& e) { leave(e, ReadEnd::kCancelled); }

  size_t Waiting() const { return waiting_; }
  // Calls kept: in the batches, the read's and the next, and those left to
  // their deadlines (the calls waiting).
  size_t Held() const { return current_.size() + next_.size() + held_.size(); }
  bool Reading() const { return reading_; }

 private:
  using Batch = std::list<Ticket>;

  static void enqueue(Batch& batch, const Ticket& e) {
    e->pos = batch.insert(batch.end(), e);
    e->batch = &batch;
  }

  void leave(const Ticket& e, ReadEnd why) {
    if (e->finished) return;
    const bool ofRead = reading_ && e->batch == &current_;
    if (ofRead && !e->deadline) --forever_;
    if (e->batch) {
      e->batch->erase(e->pos);
      e->batch = nullptr;
    }
    const std::optional<TimePoint> deadline = e->deadline;
    finish(e, std::make_shared<const T>(ended_(why)));
    if (ofRead && reading_) followLeaving(deadline);
  }

  // Who waits for `batch`, and how many of them for ever.
  static std::pair<Waiters, size_t> waitersOf(const Batch& batch) {
    Waiters w;
    size_t forever = 0;
    for (const auto& e : batch) {
      if (e->finished) continue;
      w.anyone = true;
      if (!e->deadline) {
        ++forever;
      } else if (!w.until || *e->deadline > *w.until) {
        w.until = e->deadline;
      }
    }
    if (forever > 0) w.until.reset();
    return {w, forever};
  }

  // A call with `deadline` left the read in flight: tells `follow_` when
  // that changed who waits. The batch is looked through again only when the
  // call was one of the last to wait, so calls that leave in the order of
  // their deadlines cost one step each.
  void followLeaving(const std::optional<TimePoint>& deadline) {
    if (!follow_) return;
    if (current_.empty()) {
      readFor_ = Waiters{};
      return follow_(readFor_);
    }
    if (forever_ > 0) return;  // one still waits for ever
    if (deadline && readFor_.until && *deadline < *readFor_.until) return;
    const Waiters w = waitersOf(current_).first;
    if (w.anyone == readFor_.anyone && w.until == readFor_.until) return;
    readFor_ = w;
    follow_(readFor_);
  }

  void finish(const Ticket& e, const Value& v) {
    e->finished = true;
    e->timer.cancel();
    --waiting_;
    Done done = std::move(e->done);
    done(v);
  }

  // The bound of the read: as long as the longest-waiting call of the batch
  // may wait (none if one may wait for ever), rounded up so that batches
  // with similar deadlines find the session's setting unchanged. Never
  // shorter than that wait: a bound that ends the read is its deadline.
  long long timeoutFor(const Batch& batch) const {
    std::optional<TimePoint> latest;
    for (const auto& e : batch) {
      if (e->finished) continue;
      if (!e->deadline) return 0;
      if (!latest || *e->deadline > *latest) latest = e->deadline;
    }
    if (!latest) return 0;
    const long long ms = std::max<long long>(
        1, std::chrono::ceil<std::chrono::milliseconds>(*latest - clock_.Now()).count());
    const long long step = ms > 10000 ? 1000 : 100;
    return (ms + step - 1) / step * step;
  }

  // The trace context of the first call of the batch still waiting.
  otel::Context parentFor(const Batch& batch) const {
    for (const auto& e : batch) {
      if (!e->finished) return e->trace;
    }
    return {};
  }

  // Starts the read of `current_` after the handlers the loop has ready now.
  void startSoon() {
    if (startPosted_) return;
    startPosted_ = true;
    boost::asio::post(loop_, [this, alive = std::weak_ptr<bool>(alive_)] {
      auto a = alive.lock();
      if (!a || !*a) return;
      startPosted_ = false;
      start();
    });
  }

  void start() {
    if (current_.empty()) return;  // every call left before the read began
    reading_ = true;
    std::tie(readFor_, forever_) = waitersOf(current_);
    read_(timeoutFor(current_), parentFor(current_), [this, alive = std::weak_ptr<bool>(alive_)](T outcome) {
      auto a = alive.lock();
      if (!a || !*a) return;
      const bool deadlinePassed = deadlinePassed_ && deadlinePassed_(outcome);
      Value v = std::make_shared<const T>(std::move(outcome));
      Batch batch;
      batch.swap(current_);
      for (const auto& e : batch) e->batch = nullptr;
      // A call whose deadline has passed leaves by its deadline, even when
      // its timer has not run yet: the read's own outcome may be the
      // database giving up at that same moment (the statement timeout is the
      // batch's deadline), which is not the call's answer. When the outcome
      // is that deadline passing, a call whose deadline the loop's clock has
      // not reached yet (the database's clock ran a hair ahead) stays until
      // its timer ends it.
      const TimePoint now = clock_.Now();
      for (const auto& e : batch) {
        if (e->finished) continue;
        if (e->deadline && *e->deadline <= now) {
          leave(e, ReadEnd::kDeadline);
        } else if (!deadlinePassed || !e->deadline) {
          finish(e, v);
        } else {
          enqueue(held_, e);
        }
      }
      reading_ = false;
      // The calls that came during that read get one begun now.
      current_.splice(current_.end(), next_);
      for (const auto& e : current_) e->batch = &current_;
      if (!current_.empty()) startSoon();
    });
  }

  boost::asio::io_context& loop_;
  Read read_;
  Ended ended_;
  size_t maxWaiting_;
  Clock clock_;
  Follow follow_;
  DeadlinePassed deadlinePassed_;
  Waiters readFor_;     // who waits for the read in flight, as last told
  size_t forever_ = 0;  // how many of them wait for ever
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool reading_ = false;
  bool startPosted_ = false;  // a start of `current_` is queued on the loop
  size_t waiting_ = 0;
  Batch current_;  // the calls the read in flight answers
  Batch next_;     // the calls that came while it was read
  Batch held_;     // calls of a read ended by their deadline, until their timers end them
};

}  // namespace oskel::db
