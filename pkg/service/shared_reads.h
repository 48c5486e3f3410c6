#pragma once
// Lets calls that want the newest row of one table at the same moment share
// a database read without ever answering from a read older than the call.
//
// A call that finds no read in flight reads itself. A call that arrives while
// a read is in flight does not take that read's answer (the read began before
// the call came, and a row may have been written in between): it waits for
// the next read, which one of the calls waiting for it makes as soon as the
// read in flight ends. So every answer comes from a read that began after the
// call arrived, as if each call had read alone, and under load the database
// sees about one read per read's duration instead of one per call.
//
// A read that ended because its own caller's deadline passed or its caller
// went away (`shareable` false) is not handed to the others: one of them
// reads again. A waiting call keeps to its own deadline and cancellation.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "pkg/client/db/context.h"

namespace oskel::service {

template <class T>
class SharedReads {
 public:
  // `read()` gives a T, `shareable(t)` says whether t may answer the other
  // calls, `ended()` gives the T of a call whose context ended while it waited.
  template <class Read, class Shareable, class Ended>
  std::shared_ptr<const T> Get(const client::db::Context& ctx, Read&& read, Shareable&& shareable, Ended&& ended) {
    std::unique_lock lock(mu_);
    if (!running_) running_ = std::make_shared<Batch>();
    if (running_->led) {
      if (!waiting_) waiting_ = std::make_shared<Batch>();
      const auto wanted = waiting_;
      // Until the next read has been made, or until no call is reading (the
      // read in flight was not shareable, or the next one wants a reader).
      ++waitingCalls_;
      while (!wanted->done && running_ && running_->led) {
        if (ctx.Cancelled() || ctx.Expired()) {
          --waitingCalls_;
          return std::make_shared<const T>(ended());
        }
        wanted->cv.wait_for(lock, kPoll);
      }
      --waitingCalls_;
      if (wanted->done) return wanted->value;
      if (!running_) running_ = std::make_shared<Batch>();
    }
    // This call reads for the running batch; a read begun now is fresh for
    // every call waiting for it.
    const auto mine = running_;
    mine->led = true;
    lock.unlock();
    std::shared_ptr<const T> value;
    try {
      value = std::make_shared<const T>(read());
    } catch (...) {
      Release(mine, nullptr);
      throw;
    }
    Release(mine, shareable(*value) ? value : nullptr);
    return value;
  }

  // Calls waiting for a read made after they came (lets tests see them wait).
  std::size_t Waiting() const {
    std::lock_guard lock(mu_);
    return waitingCalls_;
  }

 private:
  static constexpr std::chrono::milliseconds kPoll{10};

  struct Batch {
    bool led = false;  // a call is reading for this batch
    bool done = false;
    std::shared_ptr<const T> value;
    std::condition_variable cv;  // the calls waiting for this batch
  };

  // Ends the read of `batch`: with a value, its waiters take it and the next
  // batch starts; without, one of its waiters reads again.
  void Release(const std::shared_ptr<Batch>& batch, std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    batch->led = false;
    if (value) {
      batch->value = std::move(value);
      batch->done = true;
      batch->cv.notify_all();
      running_ = std::move(waiting_);
      waiting_.reset();
      // The next batch wants one reader of its calls.
      if (running_) running_->cv.notify_one();
    } else {
      // One call reads again: one of this batch's, else one of the next's.
      batch->cv.notify_one();
      if (waiting_) waiting_->cv.notify_one();
    }
  }

  mutable std::mutex mu_;
  std::size_t waitingCalls_ = 0;
  std::shared_ptr<Batch> running_;  // the read in flight, or one that wants a reader
  std::shared_ptr<Batch> waiting_;  // calls that came while running_ was read
};

}  // namespace oskel::service
