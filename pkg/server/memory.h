#pragma once

// Freed memory given back to the system. Nothing here runs on the path of a
// call.

#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>

#include "pkg/server/limits.h"

namespace oskel::server {

// Bounds malloc's arenas to kArenasPerCore per core the process may use
// (glibc's own bound is eight per core of the machine, and each arena keeps
// its own freed memory). Fewer is not better: the threads that allocate
// busily are the loops and gRPC's own pools (some 30 threads), and threads
// that share an arena wait on its lock. With one arena a core, perf showed the
// loops waiting on arena locks for much of their time, and multiplexed gRPC
// load held a third more memory. Call before the serving threads start.
void BoundMallocArenas();

// A thread that gives freed memory back to the system after a burst (a
// flood's connections ending, large replies dropped). About once a `period`
// it reads the process's resident size; when that has grown by more than
// `slack` since it last gave memory back, in the kFollowUps periods after it
// did, and otherwise every kLookEvery periods, it asks malloc how much is in
// use, and trims when the resident size exceeds that, and what the process
// held beside malloc's heap after the last trim, by more than `slack`, or
// when more than `slack` has been freed since the last trim.
//
// Under a flood of calls that are made and dropped at once, freed memory
// piles up at some 80 MiB a second on 2 cores: looked at once a second, the
// resident size peaked some 50 MiB higher than looked at four times a
// second. At rest malloc is still asked only every ten seconds.
inline constexpr std::chrono::milliseconds kMemoryLookEvery{250};

class MemoryReturner {
 public:
  explicit MemoryReturner(std::chrono::milliseconds period = kMemoryLookEvery,
                          std::size_t slack = std::size_t{16} << 20);
  ~MemoryReturner();
  MemoryReturner(const MemoryReturner&) = delete;
  MemoryReturner& operator=(const MemoryReturner&) = delete;

  // Trims now if the process holds more than `slack` of freed memory;
  // returns whether it did. Called by the thread; public for tests.
  bool ReturnIfWorthIt();

 private:
  void Run();

  // Ten seconds each at the default period.
  static constexpr int kFollowUps = 40;
  static constexpr int kLookEvery = 40;

  const std::chrono::milliseconds period_;
  const std::size_t slack_;
  std::size_t resident_after_trim_ = 0;
  // Resident memory that is not malloc's memory in use, as of the last trim
  // (or the start): code, stacks, and what a trim cannot give back.
  std::size_t beside_heap_ = 0;
  // Malloc's memory in use when it last trimmed (or at the start).
  std::size_t in_use_at_trim_ = 0;
  int follow_ups_ = 0;
  int since_look_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The process's resident set size in bytes (0 if it cannot be read).
std::size_t ResidentBytes();

}  // namespace oskel::server
