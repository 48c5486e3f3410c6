#pragma once
// Who waits for a read in flight: nobody (`anyone` false), or callers until
// `until` at the latest (none: one of them waits for ever). The shared reads
// say so to the connection that runs them.

#include <chrono>
#include <optional>

namespace oskel::client::db {

template <class TimePoint = std::chrono::steady_clock::time_point>
struct Waiters {
  bool anyone = false;
  std::optional<TimePoint> until;
  bool operator==(const Waiters&) const = default;
};

}  // namespace oskel::client::db
