/*
 * Counts the process's open descriptors through /proc/self/fd and splits a descriptor limit
 * between a reserve and connections. PlanDescriptors works only on the numbers it is given, and
 * TooFewDescriptors puts its result into words.
 */
#include "pkg/server/descriptors.h"

#include <dirent.h>

#include <algorithm>

namespace oskel::server {

long OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// `most` must be no less than `least`, or the search for `needed` has no end.
DescriptorPlan PlanDescriptors(std::uint64_t limit, std::uint64_t open_now, std::uint64_t later, std::uint64_t most,
                               unsigned reserve_percent, std::uint64_t least) {
  DescriptorPlan p;
  p.limit = limit;
  p.own = open_now + later;
  auto bound_for = [&](std::uint64_t l) {
    // Dividing first counts whole hundreds: 1024 at 25 percent reserves 250, leaving 774 when
    // `own` is smaller.
    const std::uint64_t reserve = std::max(p.own, l / 100 * reserve_percent);
    // The unsigned subtraction would wrap if the reserve exceeded the limit.
    return l > reserve ? std::min(l - reserve, most) : 0;
  };
  p.bound = bound_for(limit);
  // The smallest limit that leaves `least` past the reserve.
  p.needed = p.own + least;
  while (bound_for(p.needed) < least) ++p.needed;
  return p;
}

std::string TooFewDescriptors(const DescriptorPlan& plan) {
  return "the descriptor limit of " + std::to_string(plan.limit) + " leaves too little for connections: the process " +
         "holds " + std::to_string(plan.own) + " of its own (event loops, database, gRPC, Kubernetes client, " +
         "listener); raise it to at least " + std::to_string(plan.needed) + " (ulimit -n " +
         std::to_string(plan.needed) + ")";
}

}  // namespace oskel::server
