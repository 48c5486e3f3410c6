#include "pkg/service/shared_reads.h"

#include "pkg/service/reply_memo.h"
#include "test/support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace oskel::service {
namespace {

using client::db::Context;
using namespace std::chrono_literals;
using oskel::testing::Eventually;

// A read is numbered by the order reads began; a value says which read
// made it and whether the read may be handed to other calls.
struct Value {
  int read = 0;
  bool shareable = true;
};

// Reads that block until the test lets them end.
class Reads {
 public:
  std::shared_ptr<const Value> Get(SharedReads<Value>& shared, const Context& ctx = Context::Background(),
                                   bool shareable = true) {
    return shared.Get(
        ctx,
        [&] {
          std::unique_lock lock(mu_);
          int n = ++begun_;
          cv_.notify_all();
          cv_.wait(lock, [&] { return released_ >= n; });
          return Value{n, shareable};
        },
        [](const Value& v) { return v.shareable; }, [] { return Value{-1, false}; });
  }
  void WaitBegun(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return begun_ >= n; });
  }
  void Release(int n) {
    std::lock_guard lock(mu_);
    released_ = n;
    cv_.notify_all();
  }
  int Begun() {
    std::lock_guard lock(mu_);
    return begun_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int begun_ = 0;
  int released_ = 0;
};

TEST(SharedReads, CallsDuringAReadShareTheNextOneNeverTheOneInFlight) {
  SharedReads<Value> shared;
  Reads reads;
  auto first = std::async(std::launch::async, [&] { return reads.Get(shared); });
  reads.WaitBegun(1);
  std::vector<std::future<std::shared_ptr<const Value>>> later;
  for (int i = 0; i < 8; ++i) later.push_back(std::async(std::launch::async, [&] { return reads.Get(shared); }));
  ASSERT_TRUE(Eventually([&] { return shared.Waiting() == 8; }));
  EXPECT_EQ(reads.Begun(), 1);  // the eight wait, none reads beside the first
  reads.Release(1);
  EXPECT_EQ(first.get()->read, 1);
  reads.WaitBegun(2);
  reads.Release(2);
  for (auto& f : later) EXPECT_EQ(f.get()->read, 2);
  EXPECT_EQ(reads.Begun(), 2);

  // Nothing in flight: the next call reads alone.
  reads.Release(3);
  EXPECT_EQ(reads.Get(shared)->read, 3);
}

TEST(SharedReads, AReadEndedByItsCallersContextIsReadAgainForTheOthers) {
  SharedReads<Value> shared;
  Reads reads;
  auto first = std::async(std::launch::async, [&] { return reads.Get(shared, Context::Background(), false); });
  reads.WaitBegun(1);
  auto next = std::async(std::launch::async, [&] { return reads.Get(shared); });
  ASSERT_TRUE(Eventually([&] { return shared.Waiting() == 1; }));
  reads.Release(1);
  auto own = first.get();
  EXPECT_EQ(own->read, 1);  // its own caller still gets it
  EXPECT_FALSE(own->shareable);
  reads.WaitBegun(2);
  reads.Release(2);
  EXPECT_EQ(next.get()->read, 2);
}

TEST(SharedReads, AWaitingCallKeepsToItsOwnDeadlineAndCancellation) {
  SharedReads<Value> shared;
  Reads reads;
  auto first = std::async(std::launch::async, [&] { return reads.Get(shared); });
  reads.WaitBegun(1);
  EXPECT_EQ(reads.Get(shared, Context::WithTimeout(30ms))->read, -1);
  std::atomic<bool> gone{false};
  auto cancelled = std::async(std::launch::async, [&] { return reads.Get(shared, Context::WithCancel([&] { return gone.load(); })); });
  ASSERT_TRUE(Eventually([&] { return shared.Waiting() == 1; }));
  gone = true;
  EXPECT_EQ(cancelled.get()->read, -1);
  // The waiters that left do not hold up the next call.
  reads.Release(2);
  EXPECT_EQ(first.get()->read, 1);
  EXPECT_EQ(reads.Get(shared)->read, 2);
}

// Every answer comes from a read that began after the call arrived, under
// many calls at once.
TEST(SharedReads, EveryAnswerIsAReadBegunAfterTheCallArrived) {
  SharedReads<int> shared;
  std::atomic<int> begun{0};
  std::atomic<int> bad{0};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const int before = begun.load();
        auto v = shared.Get(
            Context::Background(),
            [&] {
              int n = ++begun;
              std::this_thread::sleep_for(50us);
              return n;
            },
            [](int) { return true; }, [] { return 0; });
        if (*v <= before) ++bad;
        ++calls;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LT(begun.load(), calls.load());  // reads were shared
}

// A failed read is handed to the others only when the failure is not its
// reader's own: a statement timeout that came from the reader's deadline is
// an ordinary database error by the time it arrives.
TEST(SharedReads, AFailureAfterTheReadersContextEndedIsItsOwn) {
  using client::db::Error;
  using client::db::ErrorKind;
  using R = client::db::Result<int>;
  const auto live = Context::Background();
  const auto expired = Context::WithTimeout(-1ms);
  const auto cancelled = Context::WithCancel([] { return true; });
  const Error timeout("canceling statement due to statement timeout");
  struct Case {
    const char* name;
    R result;
    const Context& reader;
    bool shareable;
  } cases[] = {
      {"success", {1, {}}, live, true},
      {"success after the deadline", {1, {}}, expired, true},
      {"database error", {0, timeout}, live, true},
      {"database error after the deadline", {0, timeout}, expired, false},
      {"database error after cancellation", {0, timeout}, cancelled, false},
      {"context error", {0, Error("context deadline exceeded", ErrorKind::kContext)}, live, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Shareable(c.result, c.reader), c.shareable) << c.name;
}

}  // namespace
}  // namespace oskel::service
