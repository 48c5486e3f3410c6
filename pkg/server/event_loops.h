#pragma once
// A fixed set of event loops, one thread each. A connection lives on one
// loop; work that belongs to a loop runs on that loop's thread, so nothing
// is handed between threads on the way.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace oskel::server {

class EventLoops {
 public:
  // `count` loops (at least one); each thread runs `onStart(index)` first.
  explicit EventLoops(int count, std::function<void(int)> onStart = nullptr);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  int size() const { return static_cast<int>(loops_.size()); }
  boost::asio::io_context& at(int i) { return *loops_[static_cast<size_t>(i)]->io; }
  // The loops taken in turn, for new connections and for work from outside.
  int NextIndex() { return static_cast<int>(next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()); }
  // The index of the calling thread's loop, or -1 on any other thread.
  int Current() const;

  // Stops every loop and waits for its thread.
  void Stop();

  // How many loops the process should run: the cores it may use.
  static int DefaultCount();

 private:
  struct Loop {
    std::unique_ptr<boost::asio::io_context> io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
};

}  // namespace oskel::server
