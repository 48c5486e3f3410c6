#include "pkg/server/memory.h"

#include <dlfcn.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "test/support/eventually.h"

namespace {

// The returner's reads of malloc's counts go through here: a test can run
// something in the midst of the n-th one, as another thread would.
int g_mallinfo_countdown = 0;
std::function<void()> g_during_mallinfo;

}  // namespace

extern "C" struct mallinfo2 mallinfo2() {
  using Real = struct mallinfo2 (*)();
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "mallinfo2"));
  if (g_mallinfo_countdown > 0 && --g_mallinfo_countdown == 0) std::exchange(g_during_mallinfo, nullptr)();
  return real();
}

namespace oskel::server {
namespace {

// Many small blocks, as a burst of connections leaves them, of which a few
// stay: freed memory between them is not at the top of any heap, so malloc
// keeps it resident until it is trimmed.
struct Fragmented {
  explicit Fragmented(std::size_t bytes) {
    constexpr std::size_t kBlock = 4096 - 64;
    for (std::size_t i = 0; i < bytes / kBlock; ++i) {
      void* p = std::malloc(kBlock);
      std::memset(p, 1, kBlock);
      blocks.push_back(p);
    }
  }
  void FreeMostOf() {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i % 64 != 63) std::free(blocks[i]);
    }
  }
  ~Fragmented() {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i % 64 == 63) std::free(blocks[i]);
    }
  }
  std::vector<void*> blocks;
};

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(MemoryReturner, GivesFreedMemoryBackOnlyWhenItIsWorthIt) {
  MemoryReturner returner(std::chrono::hours(1), 16 * kMiB);  // the test ticks it
  // Nothing has grown: malloc is not even asked.
  EXPECT_FALSE(returner.ReturnIfWorthIt());

  Fragmented burst(128 * kMiB);
  const std::size_t peak = ResidentBytes();
  // Grown, but all of it still in use: nothing to give back.
  EXPECT_FALSE(returner.ReturnIfWorthIt());
  burst.FreeMostOf();
  // Freed memory stays resident until it is given back.
  EXPECT_GT(ResidentBytes(), peak - 32 * kMiB);
  EXPECT_TRUE(returner.ReturnIfWorthIt());
  EXPECT_LT(ResidentBytes(), peak - 96 * kMiB) << "peak " << peak / kMiB << " MiB";
  // Once given back, the next tick finds nothing new.
  EXPECT_FALSE(returner.ReturnIfWorthIt());
}

// A trim in the midst of a burst: what the burst frees afterwards does not
// grow the resident size, and is given back on one of the next ticks.
TEST(MemoryReturner, TheTailOfABurstIsGivenBackToo) {
  MemoryReturner returner(std::chrono::hours(1), 16 * kMiB);
  Fragmented first(64 * kMiB);
  Fragmented second(64 * kMiB);
  first.FreeMostOf();
  EXPECT_TRUE(returner.ReturnIfWorthIt());
  const std::size_t mid = ResidentBytes();
  second.FreeMostOf();
  EXPECT_TRUE(returner.ReturnIfWorthIt());
  EXPECT_LT(ResidentBytes(), mid - 48 * kMiB) << "mid-burst " << mid / kMiB << " MiB";
}

// A second burst, between two ticks, into memory given back after the first
// makes it resident again; once freed, it is given back again, though malloc
// then counts as much free memory as it did after the first trim.
TEST(MemoryReturner, MemoryGivenBackAndUsedAgainIsGivenBackAgain) {
  MemoryReturner returner(std::chrono::hours(1), 16 * kMiB);
  {
    Fragmented first(128 * kMiB);
    first.FreeMostOf();
    EXPECT_TRUE(returner.ReturnIfWorthIt());
  }
  Fragmented second(128 * kMiB);
  const std::size_t peak = ResidentBytes();
  second.FreeMostOf();
  EXPECT_TRUE(returner.ReturnIfWorthIt());
  EXPECT_LT(ResidentBytes(), peak - 96 * kMiB) << "peak " << peak / kMiB << " MiB";
}

// Memory in use at a trim and freed long after it is given back within a
// few ticks, though the resident size has not grown.
TEST(MemoryReturner, MemoryFreedLongAfterATrimIsGivenBack) {
  MemoryReturner returner(std::chrono::hours(1), 16 * kMiB);
  Fragmented kept(128 * kMiB);
  {
    Fragmented passing(32 * kMiB);
    passing.FreeMostOf();
    EXPECT_TRUE(returner.ReturnIfWorthIt());
  }
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(returner.ReturnIfWorthIt());
  const std::size_t before = ResidentBytes();
  kept.FreeMostOf();
  bool returned = false;
  for (int i = 0; i < 20 && !returned; ++i) returned = returner.ReturnIfWorthIt();
  EXPECT_TRUE(returned);
  EXPECT_LT(ResidentBytes(), before - 96 * kMiB) << "before " << before / kMiB << " MiB";
}

// Memory another thread frees while a trim is made and malloc's counts are
// read after it is given back on one of the next ticks, though the resident
// size did not change and the heap then looks as small as the memory in use.
TEST(MemoryReturner, MemoryFreedWhileATrimIsMadeIsGivenBack) {
  MemoryReturner returner(std::chrono::hours(1), 16 * kMiB);
  Fragmented first(64 * kMiB);
  Fragmented second(64 * kMiB);
  first.FreeMostOf();
  // The tick reads malloc's counts before its trim and again after it.
  g_during_mallinfo = [&] { second.FreeMostOf(); };
  g_mallinfo_countdown = 2;
  EXPECT_TRUE(returner.ReturnIfWorthIt());
  ASSERT_EQ(g_mallinfo_countdown, 0);
  const std::size_t after = ResidentBytes();
  bool returned = false;
  for (int i = 0; i < 10 && !returned; ++i) returned = returner.ReturnIfWorthIt();
  EXPECT_TRUE(returned);
  EXPECT_LT(ResidentBytes(), after - 48 * kMiB) << "after the first trim " << after / kMiB << " MiB";
}

TEST(MemoryReturner, ItsThreadTrimsAfterABurstOnOtherThreads) {
  MemoryReturner returner(std::chrono::milliseconds(50), 16 * kMiB);
  std::size_t peak = 0;
  std::unique_ptr<Fragmented> burst;
  std::thread([&] {
    burst = std::make_unique<Fragmented>(96 * kMiB);
    peak = ResidentBytes();
    burst->FreeMostOf();
  }).join();
  std::size_t now = ResidentBytes();
  oskel::testing::Eventually([&] { return (now = ResidentBytes()) < peak - 64 * kMiB; }, std::chrono::seconds(2));
  EXPECT_LT(now, peak - 64 * kMiB) << "peak " << peak / kMiB << " MiB, now " << now / kMiB << " MiB";
}

}  // namespace
}  // namespace oskel::server
