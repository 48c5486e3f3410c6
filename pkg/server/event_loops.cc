#include "pkg/server/event_loops.h"

#include <sched.h>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "pkg/logger/logger.h"

namespace oskel::server {
namespace {

// The loop of the running thread: its owner and its index.
thread_local const EventLoops* currentOwner = nullptr;
thread_local int currentIndex = -1;

}  // namespace

EventLoops::EventLoops(int count, std::function<void(int)> onStart) {
  count = std::max(1, count);
  for (int i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->io = std::make_unique<boost::asio::io_context>(1);
    // Its reactor (an epoll set, an eventfd and a timerfd) is made now, not
    // at the loop's first socket or timer: a process out of descriptors
    // learns it here, from the exception, not from a call that finds the
    // loop unable to wait.
    { boost::asio::steady_timer made(*loop->io); }
    loop->work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        loop->io->get_executor());
    loops_.push_back(std::move(loop));
  }
  for (int i = 0; i < count; ++i) {
    Loop* loop = loops_[static_cast<size_t>(i)].get();
    loop->thread = std::thread([this, loop, i, onStart] {
      currentOwner = this;
      currentIndex = i;
      if (onStart) onStart(i);
      // A handler that throws (out of descriptors, out of memory) is told
      // and the loop goes on, rather than end the process.
      for (;;) {
        try {
          loop->io->run();
          break;
        } catch (const std::exception& e) {
          logger::Errorf("an event loop's handler failed: %v", e.what());
        }
      }
      currentOwner = nullptr;
      currentIndex = -1;
    });
  }
}

EventLoops::~EventLoops() { Stop(); }

int EventLoops::Current() const { return currentOwner == this ? currentIndex : -1; }

void EventLoops::Stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io->stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

int EventLoops::DefaultCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace oskel::server
