#include "pkg/db/loop_reads.h"

#include "platform/otel/sdk.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using oskel::db::LoopReads;
namespace otel = oskel::otel;
using oskel::db::ReadEnd;
using namespace std::chrono_literals;

// A clock the test moves by hand. Its timers run their handlers on their
// loop, as the loop's own timers do: once the clock has been moved to their
// time, or with operation_aborted when cancelled while they wait.
class ManualClock {
  struct State;

 public:
  using time_point = std::chrono::steady_clock::time_point;

  class Timer {
   public:
    Timer(boost::asio::io_context& loop, std::shared_ptr<State> state) : loop_(loop), state_(std::move(state)) {}
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void expires_at(time_point at) {
      cancel();
      at_ = at;
    }
    void async_wait(std::function<void(const boost::system::error_code&)> handler);
    void cancel() { post(boost::asio::error::operation_aborted); }
    void fireIfDue();

   private:
    void post(boost::system::error_code ec);
    boost::asio::io_context& loop_;
    std::shared_ptr<State> state_;
    time_point at_{};
    std::function<void(const boost::system::error_code&)> handler_;
  };

  time_point Now() const { return state_->now; }
  Timer MakeTimer(boost::asio::io_context& loop) const { return Timer(loop, state_); }
  // Moves the clock on; the timers due by then are run by the loop's next turn.
  void Advance(std::chrono::steady_clock::duration d) {
    state_->now += d;
    for (Timer* t : std::set<Timer*>(state_->waiting)) t->fireIfDue();
  }

 private:
  struct State {
    time_point now{std::chrono::hours(1)};
    std::set<Timer*> waiting;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

ManualClock::Timer::~Timer() { state_->waiting.erase(this); }

void ManualClock::Timer::async_wait(std::function<void(const boost::system::error_code&)> handler) {
  handler_ = std::move(handler);
  state_->waiting.insert(this);
  fireIfDue();
}

void ManualClock::Timer::fireIfDue() {
  if (at_ <= state_->now) post({});
}

void ManualClock::Timer::post(boost::system::error_code ec) {
  state_->waiting.erase(this);
  if (!handler_) return;
  boost::asio::post(loop_, [h = std::move(handler_), ec] { h(ec); });
  handler_ = nullptr;
}

using Reads = LoopReads<std::string, ManualClock>;

// A read is a number: the count of reads begun so far, so an answer tells
// which read made it; the test ends each read by hand.
struct Fixture {
  boost::asio::io_context loop;
  ManualClock clock;
  int begun = 0;
  std::vector<long long> timeouts;
  std::vector<otel::SpanContext> parents;  // the trace parent of each read
  std::vector<std::function<void(std::string)>> open;  // reads in flight, oldest first
  Reads reads{loop,
                               [this](long long timeoutMs, const otel::Context& parent,
                                      std::function<void(std::string)> done) {
                                 ++begun;
                                 parents.push_back(parent.span_context());
                                 timeouts.push_back(timeoutMs);
                                 open.push_back([done, n = begun](std::string outcome) {
                                   done(outcome.empty() ? "read " + std::to_string(n) : outcome);
                                 });
                               },
                               [](ReadEnd why) {
                                 switch (why) {
                                   case ReadEnd::kDeadline: return std::string("deadline");
                                   case ReadEnd::kCancelled: return std::string("cancelled");
                                   case ReadEnd::kTooMany: return std::string("too many");
                                 }
                                 return std::string();
                               },
                               3, clock, [this](const Reads::Waiters& w) { told.push_back(w); },
                               [](const std::string& outcome) { return outcome == "timed out"; }};
  std::vector<std::string> answers;
  std::vector<Reads::Waiters> told;  // who waits for the read in flight, each time that changed

  Reads::Ticket join(std::optional<ManualClock::time_point> deadline = std::nullopt, otel::Context trace = {}) {
    const size_t slot = answers.size();
    answers.emplace_back();
    return reads.Join(
        deadline, [this, slot](std::shared_ptr<const std::string> v) { answers[slot] = *v; }, std::move(trace));
  }
  // Ends the oldest read in flight, with `outcome` ("": its own answer).
  void endRead(const std::string& outcome = "") {
    auto f = std::move(open.front());
    open.erase(open.begin());
    f(outcome);
    turn();
  }
  // Runs what the loop has ready (a stopped loop is restarted first).
  void turn() {
    loop.restart();
    loop.poll();
  }
};

// A read that ends after a call's deadline, before the loop has run the
// call's timer (the database's statement timeout fires with the deadline),
// answers that call with its deadline, and the others of its batch with the
// read.
TEST(LoopReads, ACallPastItsDeadlineLeavesByItEvenBeforeItsTimerRuns) {
  Fixture f;
  f.join(f.clock.Now() + 5ms);
  f.join();
  f.turn();  // read 1 begins for both
  f.clock.Advance(20ms);  // the timer is due, and not run yet
  f.endRead();
  EXPECT_EQ(f.answers[0], "deadline");
  EXPECT_EQ(f.answers[1], "read 1");
  EXPECT_EQ(f.reads.Waiting(), 0u);
}

// A read that ends by its deadline (the database's statement timeout, set
// from its calls' deadlines, fired) a moment before the loop's clock has
// reached them answers none of them: each leaves at its own deadline. A
// call without a deadline (not one the timeout came from) gets the outcome.
TEST(LoopReads, AReadEndedByItsDeadlineLeavesItsCallsToTheirTimers) {
  Fixture f;
  const auto now = f.clock.Now();
  f.join(now + 100ms);
  f.join(now + 300ms);
  f.turn();  // read 1 begins for both
  f.clock.Advance(299ms);
  f.turn();
  EXPECT_EQ(f.answers[0], "deadline");
  f.endRead("timed out");
  EXPECT_EQ(f.answers[1], "");  // not before its deadline
  EXPECT_EQ(f.reads.Waiting(), 1u);
  f.clock.Advance(1ms);
  f.turn();
  EXPECT_EQ(f.answers[1], "deadline");
  EXPECT_EQ(f.reads.Waiting(), 0u);

  f.join();  // read 2, no deadline
  f.turn();
  f.endRead("timed out");
  EXPECT_EQ(f.answers[2], "timed out");
  EXPECT_EQ(f.reads.Waiting(), 0u);
}

TEST(LoopReads, CallsDuringAReadGetTheNextReadNeverTheOneInFlight) {
  Fixture f;
  f.join();            // starts read 1
  f.turn();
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

// Calls that arrive in one turn of the loop, before it has started the read
// the first of them asked for, share that read; one that leaves before the
// read begins costs no read.
TEST(LoopReads, CallsOfOneTurnShareTheReadTheyAskedFor) {
  Fixture f;
  f.join();
  f.join();
  auto left = f.join();
  f.reads.Cancel(left);
  EXPECT_EQ(f.begun, 0);  // nothing is read inside Join
  f.turn();
  EXPECT_EQ(f.begun, 1);
  f.endRead();
  EXPECT_EQ(f.answers[0], "read 1");
  EXPECT_EQ(f.answers[1], "read 1");
  EXPECT_EQ(f.answers[2], "cancelled");
  EXPECT_EQ(f.begun, 1);

  auto alone = f.join();
  f.reads.Cancel(alone);
  f.turn();
  EXPECT_EQ(f.begun, 1);  // its only caller left before the read began
  EXPECT_FALSE(f.reads.Reading());
}

// A call's trace context, as a server span would give it.
otel::Context CallTrace() {
  return otel::Context().WithSpan(std::make_shared<otel::NonRecordingSpan>(otel::SpanContext(
      otel::IdGenerator::NewTraceId(), otel::IdGenerator::NewSpanId(), otel::kTraceFlagSampled, false)));
}

// A read runs under the trace context of the first call of its batch still
// waiting: one read, under one call, whatever it answers.
TEST(LoopReads, AReadRunsUnderItsFirstWaitingCallsTrace) {
  Fixture f;
  const auto a = CallTrace(), b = CallTrace(), c = CallTrace();
  f.join(std::nullopt, a);  // read 1, for a
  f.turn();
  auto left = f.join(std::nullopt, b);
  f.join(std::nullopt, c);  // b and c wait for read 2
  f.reads.Cancel(left);     // b leaves first: read 2 is made for c
  f.endRead();
  ASSERT_EQ(f.parents.size(), 2u);
  EXPECT_EQ(f.parents[0], a.span_context());
  EXPECT_EQ(f.parents[1], c.span_context());
}

TEST(LoopReads, AWaitingCallLeavesAtItsDeadlineOrWhenCancelledAndTheOthersStay) {
  Fixture f;
  f.join();                                                  // read 1, no deadline
  f.turn();
  f.join(f.clock.Now() + 30ms);                              // waits for read 2
  auto cancelled = f.join();
  f.reads.Cancel(cancelled);
  EXPECT_EQ(f.answers[2], "cancelled");
  f.clock.Advance(29ms);
  f.turn();
  EXPECT_EQ(f.answers[1], "");  // not before its deadline
  f.clock.Advance(1ms);
  f.turn();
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
  const auto now = f.clock.Now();
  f.join(now + 1234ms);
  f.turn();
  EXPECT_EQ(f.timeouts.back(), 1300);  // rounded up to 100 ms
  f.join(now + 30s);
  f.join(now + 20s);
  auto over = f.join();  // a fourth waiting call: refused at once
  f.turn();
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

// The read's timeout is never shorter than the longest wait of its calls, to
// the microsecond: a timeout that fires is their deadline passing.
TEST(LoopReads, TheReadsTimeoutIsNeverShorterThanItsCallsWait) {
  Fixture f;
  for (auto wait : {1400ms + 500us, 1400ms + 0us, 12s + 1us}) {
    f.join(f.clock.Now() + wait);
    f.turn();
    ASSERT_FALSE(f.timeouts.empty());
    EXPECT_GE(std::chrono::milliseconds(f.timeouts.back()), wait) << f.timeouts.back();
    f.endRead();
  }
  EXPECT_EQ(f.timeouts, (std::vector<long long>{1500, 1400, 13000}));
}

// The read in flight is told who still waits for it as its calls leave: the
// latest deadline among them, none while one waits for ever, and nobody once
// the last has gone. Calls waiting for the next read tell it nothing.
TEST(LoopReads, TheReadInFlightFollowsTheCallsStillWaitingForIt) {
  Fixture f;
  const auto now = f.clock.Now();
  auto forever = f.join();
  auto longest = f.join(now + 100h);
  f.join(now + 2s);
  f.turn();  // read 1 begins for the three
  ASSERT_EQ(f.begun, 1);
  f.reads.Cancel(forever);
  ASSERT_EQ(f.told.size(), 1u);
  EXPECT_TRUE(f.told.back().anyone);
  EXPECT_EQ(f.told.back().until, now + 100h);
  auto next = f.join(now + 1s);  // waits for read 2
  f.reads.Cancel(next);
  EXPECT_EQ(f.answers[3], "cancelled");
  f.clock.Advance(2s);  // one leaves at its deadline; the latest still waits
  f.turn();
  EXPECT_EQ(f.answers[2], "deadline");
  EXPECT_EQ(f.told.size(), 1u);
  f.reads.Cancel(longest);  // the last
  ASSERT_EQ(f.told.size(), 2u);
  EXPECT_FALSE(f.told.back().anyone);

  // A read that ends tells nothing, even to the calls past their deadline it
  // answers so.
  f.endRead();
  f.join(f.clock.Now() + 5ms);
  f.turn();
  f.clock.Advance(10ms);
  f.endRead();
  EXPECT_EQ(f.answers.back(), "deadline");
  EXPECT_EQ(f.told.size(), 2u);
}

// Every answer comes from a read that began after the call arrived, over a
// long mixed run of calls arriving, the loop turning and reads ending; and
// reads are shared.
TEST(LoopReads, EveryAnswerIsAReadBegunAfterTheCallArrived) {
  Fixture f;
  std::vector<int> begunAtJoin;
  std::minstd_rand random(7);
  for (int step = 0; step < 2000; ++step) {
    switch (random() % 4) {
      case 0:
      case 1:
        if (f.reads.Waiting() < 3) {
          begunAtJoin.push_back(f.begun);
          f.join();
        }
        break;
      case 2: f.turn(); break;
      case 3:
        if (!f.open.empty()) f.endRead();
        break;
    }
  }
  while (!f.open.empty() || f.reads.Waiting() > 0) {
    if (f.open.empty()) f.turn();
    else f.endRead();
  }
  ASSERT_EQ(f.answers.size(), begunAtJoin.size());
  for (size_t i = 0; i < f.answers.size(); ++i) {
    ASSERT_EQ(f.answers[i].rfind("read ", 0), 0u) << i << ": " << f.answers[i];
    EXPECT_GT(std::stoi(f.answers[i].substr(5)), begunAtJoin[i]) << "call " << i;
  }
  EXPECT_LT(f.begun, static_cast<int>(f.answers.size()));
}

}  // namespace

// Calls that leave while a read is in flight, from its batch and from the
// next, are let go at once: a read that never ends keeps only the calls
// still waiting, so callers that keep coming and leaving cost nothing.
TEST(LoopReads, CallsThatLeaveDuringAStalledReadAreNotKept) {
  Fixture f;
  std::vector<std::weak_ptr<Reads::Entry>> left;
  auto stays = f.join();
  left.push_back(f.join());
  f.turn();  // read 1 begins for both, and never ends
  ASSERT_EQ(f.begun, 1);
  f.reads.Cancel(left.back().lock());
  left.push_back(f.join());  // waits for the next read
  f.reads.Cancel(left.back().lock());
  left.push_back(f.join(f.clock.Now()));  // its deadline passes at once
  f.turn();
  EXPECT_EQ(f.answers[1], "cancelled");
  EXPECT_EQ(f.answers[2], "cancelled");
  EXPECT_EQ(f.answers[3], "deadline");
  EXPECT_EQ(f.reads.Waiting(), 1u);
  EXPECT_EQ(f.reads.Held(), 1u);
  for (const auto& w : left) EXPECT_TRUE(w.expired());
  // The one that stayed is still answered by the read.
  f.endRead();
  EXPECT_EQ(f.answers[0], "read 1");
  EXPECT_EQ(f.reads.Held(), 0u);
  (void)stays;
}
