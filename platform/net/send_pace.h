#pragma once

// What a client took of the bytes a connection handed to the kernel for it,
// as its side acknowledged them, and whether it takes them fast enough.
//
// A write's return says only that the kernel took bytes into its buffer:
// the kernel wakes a writer blocked on a full socket once a third of its
// buffer has room, which on a large buffer (4 MiB on loopback or behind a
// local proxy) and a slow reader is minutes although bytes leave every
// second; and answers that fit in the buffer make no write wait at all.
// So progress is counted from the kernel's send queue (SIOCOUTQ: bytes not
// yet acknowledged), looked at now and then by the connection's owner.

#include <chrono>
#include <cstdint>

namespace oskel::net {

struct SendPaceLimits {
  // A client that acknowledges nothing of what the kernel holds for it for
  // this long, with no credit left (below), took nothing (0: no limit, and
  // no floor).
  std::chrono::milliseconds within{};
  // Bytes a second a client must take on average (0: no floor): each byte
  // handed is due at this rate from when it was handed. A client behind by
  // more than half of `within` worth is too slow; one ahead keeps as much
  // credit (so that a fast start does not pay for a crawl later), or more
  // after a burst (below).
  std::uint64_t min_rate{};
  // A slow reader's kernel acknowledges in bursts: it takes a receive
  // buffer of megabytes at once, then opens its window again only once its
  // application has read most of it (curl at 20 KB/s on loopback
  // acknowledged 1.5 MB, then nothing for 70 s, then as much again), which
  // from here looks like a client that has stopped. So what a look finds
  // acknowledged since the last one earns the pause that reading it at this
  // rate would take, as credit ahead of the floor; the client is cut only
  // once that is spent (0: no such credit).
  std::uint64_t burst_rate{};
};

class SendPace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SendPace(SendPaceLimits limits) : limits_(limits) {}

  // `handed` bytes in all have been handed to the kernel. True when this
  // starts a round (the kernel was last seen holding nothing): the owner
  // looks (Look) at NextLook() from then on.
  bool Handed(std::uint64_t handed, Clock::time_point now);

  enum class Verdict {
    kAllTaken,     // the kernel holds nothing: the round ended
    kTaking,       // the client keeps up
    kTookNothing,  // nothing acknowledged for `within`
    kTooSlow,      // further behind the floor than its slack
  };
  // The kernel holds `held` bytes for the client at `now`.
  Verdict Look(std::uint64_t held, Clock::time_point now);

  // The connection is gone: no round any more.
  void Stop() {
    sending_ = false;
    next_look_ = Clock::time_point::max();
  }
  // Whether the kernel may hold bytes for the client (a round is on).
  bool Sending() const { return sending_; }
  std::uint64_t HandedTotal() const { return handed_; }
  // When the owner looks next: every eighth of `within` while a round is
  // on, and no later than when the client would have taken nothing for
  // `within`.
  Clock::time_point NextLook() const { return next_look_; }
  std::chrono::milliseconds LookEvery() const;
  // Since when the client holds up what the kernel holds for it, as the
  // last look found it (none yet in a round: not held up): the point a
  // reader at the floor would have been where it is (it is behind the
  // floor), or its last progress when there is no floor;
  // Clock::time_point::max() when it keeps up or nothing is held.
  Clock::time_point BehindSince(Clock::time_point now) const;
  // Whether the client's kernel acknowledges in bursts: the last one earned
  // more credit than the slack.
  bool Bursty() const { return credit_ > Slack(); }
  // The slack behind in bytes: min_rate for half of `within`.
  std::uint64_t Slack() const;

  // What the kernel holds for the client on socket `fd` (sent and not
  // acknowledged, or not sent yet); 0 when it cannot tell.
  static std::uint64_t KernelHeld(int fd);

 private:
  // What a reader at the floor, taking each byte from when it was handed,
  // would still hold at `now`.
  std::uint64_t FloorHeld(Clock::time_point now) const;

  const SendPaceLimits limits_;
  std::uint64_t handed_ = 0;
  bool sending_ = false;
  std::uint64_t held_ = 0;       // as of the last look in this round
  std::uint64_t taken_ = 0;      // acknowledged, as of the last look
  Clock::time_point taken_at_;   // the look that found taken_ grown, or the round's start
  Clock::time_point next_look_ = Clock::time_point::max();
  std::uint64_t floor_held_ = 0;  // what a reader at the floor would still hold at floor_at_
  Clock::time_point floor_at_;
  std::uint64_t credit_ = 0;  // how far ahead of the floor the client may be, in bytes at it
};

}  // namespace oskel::net
