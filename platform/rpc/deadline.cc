/*
 * Builds a system-clock deadline in two steps, whole seconds and then nanoseconds, each checked so
 * that a time far in the future gives no deadline instead of wrapping.
 */
#include "platform/rpc/deadline.h"

namespace oskel::rpc {

std::optional<std::chrono::system_clock::time_point> SystemDeadline(int64_t seconds, int32_t nanos) {
  using Clock = std::chrono::system_clock;
  const auto since = SaturatingNanos(std::chrono::seconds(seconds));
  if (since == std::chrono::nanoseconds::max()) return std::nullopt;
  auto at = DeadlineAfter<Clock>(std::chrono::nanoseconds(nanos), Clock::time_point(
                                                                        std::chrono::duration_cast<Clock::duration>(since)));
  return at;
}

}  // namespace oskel::rpc
