/*
 * Measures a reader against an imaginary one that drains min_rate bytes a second. Handed adds new
 * bytes to the running total and to that reader's backlog; Look compares the backlog with the
 * queue size it is given, returns a verdict and sets the next look. Nothing here locks, so calls
 * on one object must not overlap.
 */
#include "platform/net/send_pace.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace oskel::net {

std::chrono::milliseconds SendPace::LookEvery() const {
  return std::max(limits_.within / 8, std::chrono::milliseconds(1));
}

std::uint64_t SendPace::Slack() const {
  return limits_.min_rate * static_cast<std::uint64_t>(limits_.within.count()) / 2000;
}

std::uint64_t SendPace::FloorHeld(Clock::time_point now) const {
  // A time before floor_at_ must not make the backlog grow.
  if (now <= floor_at_) return floor_held_;
  const double taken =
      std::chrono::duration<double>(now - floor_at_).count() * static_cast<double>(limits_.min_rate);
  return taken >= static_cast<double>(floor_held_) ? 0 : floor_held_ - static_cast<std::uint64_t>(taken);
}

bool SendPace::Handed(std::uint64_t handed, Clock::time_point now) {
  // `handed` is a running total, so a repeated or smaller one adds nothing.
  const std::uint64_t added = handed > handed_ ? handed - handed_ : 0;
  handed_ = std::max(handed_, handed);
  if (limits_.within.count() <= 0 || added == 0) return false;
  if (limits_.min_rate != 0) {
    // Drained up to now before adding, so new bytes fall due only from now; floor_at_ must move
    // after this.
    floor_held_ = FloorHeld(now) + added;
    floor_at_ = now;
  }
  if (sending_) return false;
  // The kernel held nothing when last looked at, and has been handed
  // nothing since: all that came before was taken.
  sending_ = true;
  taken_ = handed_ - added;
  taken_at_ = now;
  next_look_ = now + LookEvery();
  return true;
}

SendPace::Verdict SendPace::Look(std::uint64_t held, Clock::time_point now) {
  if (!sending_) return Verdict::kAllTaken;
  // Keeps handed_ - held from wrapping below zero.
  held = std::min(held, handed_);
  held_ = held;
  if (held == 0) {
    sending_ = false;
    taken_ = handed_;
    floor_held_ = 0;
    credit_ = 0;
    next_look_ = Clock::time_point::max();
    return Verdict::kAllTaken;
  }
  const std::uint64_t progress = handed_ - held > taken_ ? handed_ - held - taken_ : 0;
  if (progress > 0) {
    taken_ = handed_ - held;
    taken_at_ = now;
  }
  if (limits_.min_rate == 0) {
    if (now - taken_at_ >= limits_.within) return Verdict::kTookNothing;
    next_look_ = std::min(now + LookEvery(), taken_at_ + limits_.within);
    return Verdict::kTaking;
  }
  const std::uint64_t floor = FloorHeld(now);
  // Nothing taken for `within`, and what it took earlier no longer ahead of
  // a floor reader: it took nothing. Behind that reader by more than the
  // slack: too slow.
  if (now - taken_at_ >= limits_.within && floor <= held) return Verdict::kTookNothing;
  // With 4,000,000 held untouched at 500 a second over 60 s, the slack is 15,000: at 30 s the gap
  // just equals it, at 31 s it is 15,500 and too slow.
  if (held > floor + Slack()) return Verdict::kTooSlow;
  if (progress > 0) {
    credit_ = Slack();
    if (limits_.burst_rate != 0)
      credit_ = std::max(credit_, static_cast<std::uint64_t>(static_cast<double>(progress) *
                                                            static_cast<double>(limits_.min_rate) /
                                                            static_cast<double>(limits_.burst_rate)));
  }
  // Caps the lead. A 1,000,000 byte burst at burst_rate 10,000 earns 50,000, which lasts 100 s at
  // 500 a second; looks without progress leave credit_ alone, so silence spends it.
  floor_held_ = std::min(floor, held + std::max(credit_, Slack()));
  floor_at_ = now;
  next_look_ = now + LookEvery();
  return Verdict::kTaking;
}

SendPace::Clock::time_point SendPace::BehindSince(Clock::time_point now) const {
  if (!sending_ || held_ == 0) return Clock::time_point::max();
  if (limits_.min_rate == 0) return taken_at_;
  const std::uint64_t floor = FloorHeld(now);
  if (held_ <= floor) return Clock::time_point::max();
  const double behind = static_cast<double>(held_ - floor) / static_cast<double>(limits_.min_rate);
  // 5,000 bytes behind at 500 a second gives 10 s ago.
  return now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(behind));
}

std::uint64_t SendPace::KernelHeld(int fd) {
  int held = 0;
  // Look takes 0 as the end of the round, so a failed query passed to it ends one too.
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) return 0;
  return static_cast<std::uint64_t>(held);
}

}  // namespace oskel::net
