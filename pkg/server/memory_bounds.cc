#include "pkg/server/memory_bounds.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <grpc/grpc.h>

namespace oskel::server {

void BoundHttp2Connections(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
}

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

MemoryReturner::MemoryReturner(std::chrono::milliseconds period, std::size_t slack)
    : period_(period), slack_(slack), resident_after_trim_(ResidentBytes()) {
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
  // Memory that is freed leaves the resident size as it was: a process that
  // has not grown since it last trimmed, and has not trimmed lately, has
  // nothing new to give back, and malloc is not asked (its count walks every
  // arena's free lists). A few ticks after a trim it is asked anyway: the
  // tail of a burst is freed after the trim made in its midst.
  if (resident < resident_after_trim_ + slack_ && follow_ups_ == 0) return false;
  if (follow_ups_ > 0) --follow_ups_;
  const struct mallinfo2 info = mallinfo2();
  // Trimming leaves the free chunks in malloc's lists (only their pages go),
  // so what counts is how much more is free than after the last trim.
  const std::size_t free = info.fordblks + info.fsmblks;
  free_after_trim_ = std::min(free_after_trim_, free);
  if (free < free_after_trim_ + slack_) return false;
  malloc_trim(0);
  resident_after_trim_ = ResidentBytes();
  free_after_trim_ = free;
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
