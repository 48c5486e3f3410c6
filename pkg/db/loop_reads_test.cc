#include "pkg/db/loop_reads.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace {

using oskel::db::LoopReads;
using oskel::db::ReadEnd;
using Clock = std::chrono::steady_clock;

// A read is a number: the count of reads begun so far, so an answer tells
// which read made it; the test ends each read by hand.
struct Fixture {
  boost::asio::io_context loop;
  int begun = 0;
  std::vector<long long> timeouts;
  std::vector<std::function<void(std::string)>> open;  // reads in flight, oldest first
  LoopReads<std::string> reads{loop,
                               [this](long long timeoutMs, std::function<void(std::string)> done) {
                                 ++begun;
                                 timeouts.push_back(timeoutMs);
                                 open.push_back([done, n = begun](std::string) { done("read " + std::to_string(n)); });
                               },
                               [](ReadEnd why) {
                                 switch (why) {
                                   case ReadEnd::kDeadline: return std::string("deadline");
                                   case ReadEnd::kCancelled: return std::string("cancelled");
                                   case ReadEnd::kTooMany: return std::string("too many");
                                 }
                                 return std::string();
                               },
                               3};
  std::vector<std::string> answers;

  LoopReads<std::string>::Ticket join(std::optional<Clock::time_point> deadline = std::nullopt) {
    const size_t slot = answers.size();
    answers.emplace_back();
    return reads.Join(deadline, [this, slot](std::shared_ptr<const std::string> v) { answers[slot] = *v; });
  }
  void endRead() {
    auto f = std::move(open.front());
    open.erase(open.begin());
    f("");
    loop.poll();
  }
};

TEST(LoopReads, CallsDuringAReadGetTheNextReadNeverTheOneInFlight) {
  Fixture f;
  f.join();            // starts read 1
  f.join();            // comes during read 1: waits for read 2
  f.join();
  EXPECT_EQ(f.begun, 1);
  f.endRead();
  EXPECT_EQ(f.answers[0], "read 1");
  EXPECT_EQ(f.answers[1], "");  // not read 1's answer
  EXPECT_EQ(f.begun, 2);        // read 2 began at once for both
  f.join();                     // during read 2: read 3
  f.endRead();
  EXPECT_EQ(f.answers[1], "read 2");
  EXPECT_EQ(f.answers[2], "read 2");
  EXPECT_EQ(f.answers[3], "");
  f.endRead();
  EXPECT_EQ(f.answers[3], "read 3");
  EXPECT_FALSE(f.reads.Reading());
  EXPECT_EQ(f.reads.Waiting(), 0u);
}

TEST(LoopReads, AWaitingCallLeavesAtItsDeadlineOrWhenCancelledAndTheOthersStay) {
  Fixture f;
  f.join();                                                  // read 1, no deadline
  auto early = Clock::now() + std::chrono::milliseconds(30);
  f.join(early);                                             // waits for read 2
  auto cancelled = f.join();
  f.reads.Cancel(cancelled);
  EXPECT_EQ(f.answers[2], "cancelled");
  f.loop.run_for(std::chrono::milliseconds(80));
  EXPECT_EQ(f.answers[1], "deadline");
  EXPECT_EQ(f.answers[0], "");  // the read in flight is not held up
  f.endRead();
  EXPECT_EQ(f.answers[0], "read 1");
  EXPECT_EQ(f.begun, 1);  // nobody is left for a second read
  f.reads.Cancel(cancelled);  // a second cancellation changes nothing
  EXPECT_EQ(f.reads.Waiting(), 0u);
}

TEST(LoopReads, BoundsTheCallsWaitingAndTheReadsTimeout) {
  Fixture f;
  const auto now = Clock::now();
  f.join(now + std::chrono::milliseconds(1234));
  EXPECT_EQ(f.timeouts.back(), 1300);  // rounded up to 100 ms
  f.join(now + std::chrono::seconds(30));
  f.join(now + std::chrono::seconds(20));
  auto over = f.join();  // a fourth waiting call: refused at once
  f.loop.poll();
  EXPECT_EQ(f.answers[3], "too many");
  EXPECT_TRUE(over->finished);
  f.endRead();
  // The next read is bounded by the longest wait of its calls, in seconds above 10 s.
  EXPECT_EQ(f.timeouts.back(), 30000);
  f.join();  // a call without deadline: the read after it has no bound
  f.endRead();
  f.endRead();
  EXPECT_EQ(f.timeouts.back(), 0);
}

}  // namespace
