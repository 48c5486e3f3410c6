#pragma once
// How many of the process's descriptors its connections may hold: the limit
// less what the process holds of its own, as counted once it has started
// (the event loops, the database, the gRPC server, the Kubernetes client,
// the listener), what it opens later by itself (each loop's database
// connections, opened at its first read) and a share kept for growth.

#include <cstdint>
#include <string>

namespace oskel::server {

// The descriptors the process has open now (-1 when they cannot be
// counted).
long OpenDescriptors();

struct DescriptorPlan {
  std::uint64_t limit = 0;  // the soft limit in force
  std::uint64_t own = 0;    // the process's own: open now and opened later
  std::uint64_t bound = 0;  // connections the process may hold
  // The smallest limit that leaves room for `least` connections; the start
  // is refused below it.
  std::uint64_t needed = 0;
  bool Enough() const { return limit >= needed; }
};

// With `limit` descriptors, `open_now` of them open and `later` more that
// the process will open by itself: a reserve of the larger of those and
// `reserve_percent` of the limit, the rest for connections, at most `most`
// and at least `least` (else the limit is not enough).
DescriptorPlan PlanDescriptors(std::uint64_t limit, std::uint64_t open_now, std::uint64_t later, std::uint64_t most,
                               unsigned reserve_percent, std::uint64_t least);

// The line the server refuses to start with when the limit is not enough.
std::string TooFewDescriptors(const DescriptorPlan& plan);

}  // namespace oskel::server
