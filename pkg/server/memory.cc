#include "pkg/server/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace oskel::server {

void BoundMallocArenas() {
  int cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  mallopt(M_ARENA_MAX, kArenasPerCore * std::max(2, cores));
}

std::size_t ResidentBytes() {
  // statm: size resident shared text lib data dt, in pages. One read, no
  // allocation.
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long size = 0, resident = 0;
  if (std::sscanf(buf, "%lu %lu", &size, &resident) != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

namespace {

// What malloc has handed out and not been given back: chunks in use in every
// arena, and the blocks it mapped on their own.
std::size_t MallocInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::size_t Beyond(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

}  // namespace

MemoryReturner::MemoryReturner(std::chrono::milliseconds period, std::size_t slack)
    : period_(period), slack_(slack) {
  // Starting from a trimmed heap, what is resident beyond malloc's memory in
  // use is what the process holds beside it, not freed memory.
  malloc_trim(0);
  resident_after_trim_ = ResidentBytes();
  in_use_at_trim_ = MallocInUse();
  beside_heap_ = Beyond(resident_after_trim_, in_use_at_trim_);
  thread_ = std::thread([this] { Run(); });
}

MemoryReturner::~MemoryReturner() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool MemoryReturner::ReturnIfWorthIt() {
  const std::size_t resident = ResidentBytes();
  resident_after_trim_ = std::min(resident_after_trim_, resident);
  // Asking malloc walks every arena's free lists under its lock, so it is
  // asked when the process has grown since it last trimmed, in the few ticks
  // after a trim (the tail of a burst is freed after the trim made in its
  // midst), and now and then besides (memory in use at a trim and freed
  // since leaves the resident size as it was).
  ++since_look_;
  if (resident < resident_after_trim_ + slack_ && follow_ups_ == 0 && since_look_ < kLookEvery) return false;
  since_look_ = 0;
  if (follow_ups_ > 0) --follow_ups_;
  // Freed memory stays resident until it is trimmed, and the chunks stay in
  // malloc's lists once their pages are gone, so malloc's count of free
  // memory cannot tell what a trim would give back: what is resident beyond
  // the memory in use and what the process held beside the heap can.
  // Memory freed since the last trim counts too: other threads go on
  // freeing while a trim and the reads after it run, so what is resident
  // beside the heap can come out too high, and the freed memory would then
  // never look worth a trim.
  const std::size_t in_use = MallocInUse();
  if (Beyond(resident, in_use + beside_heap_) < slack_ && Beyond(in_use_at_trim_, in_use) < slack_) return false;
  malloc_trim(0);
  // In use first, resident after: memory freed between the two reads leaves
  // the resident size as it was and cannot make the heap look smaller.
  const std::size_t in_use_after = MallocInUse();
  resident_after_trim_ = ResidentBytes();
  beside_heap_ = Beyond(resident_after_trim_, in_use_after);
  // As read before the trim: what is freed during it is given back by it.
  in_use_at_trim_ = in_use;
  follow_ups_ = kFollowUps;
  return true;
}

void MemoryReturner::Run() {
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, period_, [this] { return stop_; })) {
    lock.unlock();
    ReturnIfWorthIt();
    lock.lock();
  }
}

}  // namespace oskel::server
