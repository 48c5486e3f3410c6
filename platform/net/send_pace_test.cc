#include "platform/net/send_pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>

namespace {

using oskel::net::SendPace;
using Clock = SendPace::Clock;
using Verdict = SendPace::Verdict;

// What a client took, second by second, of an answer far larger than the
// kernel's buffer, against a 60 s limit and a floor of 500 bytes a second:
// when (if at all) the pace ends the connection, and how. What a look finds
// acknowledged earns the pause of reading it at 10 KB/s. The server keeps
// the kernel's buffer (4 MB) full; the kernel holds what the client has not
// acknowledged.
TEST(SendPace, AClientIsJudgedByWhatItAcknowledgedOnAverage) {
  constexpr std::uint64_t kBuffer = 4'000'000;
  constexpr int kNever = -1;
  struct Case {
    const char* name;
    // Bytes the client acknowledges in the second ending at `s`.
    std::function<std::uint64_t(int s)> takes;
    Verdict end;
    int from, to;  // ended within [from, to] s, or kNever
  };
  const Case cases[] = {
      {"nothing ever", [](int) { return 0; }, Verdict::kTooSlow, 30, 31},
      {"a byte a second", [](int) { return 1; }, Verdict::kTooSlow, 30, 31},
      {"400 bytes a second, below the floor", [](int) { return 400; }, Verdict::kTooSlow, 150, 151},
      {"600 bytes a second", [](int) { return 600; }, Verdict::kTaking, kNever, kNever},
      {"20 KB a second, steadily", [](int) { return 20000; }, Verdict::kTaking, kNever, kNever},
      // A slow reader's kernel on loopback: its receive buffer (1.5 MB)
      // taken at once, then nothing until its application has read it.
      {"20 KB a second by 1.5 MB every 75 s",
       [](int s) { return s % 75 == 1 ? 1'500'000u : 0u; }, Verdict::kTaking, kNever, kNever},
      // A client that never reads: its kernel takes a receive buffer at
      // once, which earns less than the limit.
      {"128 KB at once, then nothing", [](int s) { return s == 1 ? 128'000u : 0u; }, Verdict::kTookNothing, 60,
       61},
      // A fast start earns the pause of reading it at 10 KB/s, and no more.
      {"1 MB at once, then nothing", [](int s) { return s == 1 ? 1'000'000u : 0u; }, Verdict::kTookNothing, 100,
       101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendPace pace({std::chrono::seconds(60), 500, 10'000});
    const auto t0 = Clock::now();
    std::uint64_t handed = kBuffer, held = kBuffer;
    ASSERT_TRUE(pace.Handed(handed, t0));
    int ended = kNever;
    Verdict verdict = Verdict::kTaking;
    for (int s = 1; s <= 1200 && ended == kNever; ++s) {
      const std::uint64_t took = std::min(held, c.takes(s));
      held -= took;
      // The server refills the buffer as it drains.
      handed += took;
      held += took;
      const auto now = t0 + std::chrono::seconds(s);
      pace.Handed(handed, now);
      verdict = pace.Look(held, now);
      if (verdict == Verdict::kTookNothing || verdict == Verdict::kTooSlow) ended = s;
    }
    if (c.from == kNever) {
      EXPECT_EQ(ended, kNever) << "ended at " << ended << " s";
    } else {
      EXPECT_TRUE(ended >= c.from && ended <= c.to) << "ended at " << ended << " s";
      EXPECT_EQ(verdict, c.end);
    }
  }
}

// Answers held whole in the kernel that the client never acknowledges: no
// write waits, and the client took nothing at the limit; once it has taken
// everything, the round ends and nothing is looked at.
TEST(SendPace, WhatTheKernelHoldsIsTimedEvenWhenNoWriteWaits) {
  SendPace pace({std::chrono::seconds(60), 500});
  const auto t0 = Clock::now();
  ASSERT_TRUE(pace.Handed(10'000, t0));
  EXPECT_EQ(pace.NextLook(), t0 + std::chrono::milliseconds(7500));
  EXPECT_EQ(pace.Look(10'000, t0 + std::chrono::seconds(59)), Verdict::kTaking);
  EXPECT_EQ(pace.Look(10'000, t0 + std::chrono::seconds(60)), Verdict::kTookNothing);

  SendPace taken({std::chrono::seconds(60), 500});
  ASSERT_TRUE(taken.Handed(10'000, t0));
  EXPECT_EQ(taken.Look(0, t0 + std::chrono::seconds(1)), Verdict::kAllTaken);
  EXPECT_FALSE(taken.Sending());
  EXPECT_EQ(taken.BehindSince(t0 + std::chrono::seconds(2)), Clock::time_point::max());
  EXPECT_TRUE(taken.Handed(10'001, t0 + std::chrono::seconds(3))) << "a new round";
}

// A kernel that acknowledges a receive buffer of megabytes at once
// acknowledges in bursts: the pauses of its sending say nothing of its
// client then. One that acknowledges a fresh connection's receive buffer
// (what a client that never reads still takes) or keeps pace does not.
TEST(SendPace, AKernelThatAcknowledgesInBurstsIsTold) {
  const auto t0 = Clock::now();
  struct Case {
    const char* name;
    std::uint64_t first, second;  // acknowledged by the looks at 1 s and 2 s
    bool bursty;
  } cases[] = {
      {"1.5 MB at once", 1'500'000, 0, true},
      {"128 KB at once, then nothing", 128'000, 0, false},
      {"20 KB a second", 20'000, 20'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendPace pace({std::chrono::seconds(60), 500, 10'000});
    ASSERT_TRUE(pace.Handed(4'000'000, t0));
    // The server keeps the kernel's 4 MB full as the client takes.
    const std::uint64_t held = 4'000'000;
    pace.Handed(4'000'000 + c.first, t0 + std::chrono::seconds(1));
    EXPECT_EQ(pace.Look(held, t0 + std::chrono::seconds(1)), Verdict::kTaking);
    pace.Handed(4'000'000 + c.first + c.second, t0 + std::chrono::seconds(2));
    EXPECT_EQ(pace.Look(held, t0 + std::chrono::seconds(2)), Verdict::kTaking);
    EXPECT_EQ(pace.Bursty(), c.bursty);
  }
}

}  // namespace
