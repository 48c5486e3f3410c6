#include "pkg/server/descriptors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using oskel::server::PlanDescriptors;

// The reserve is the larger of the process's own descriptors and a share of
// the limit; below the least number of connections the limit is not enough,
// and the limit named is the smallest that is.
TEST(DescriptorPlan, ReservesTheProcesssOwnOrAShareWhicheverIsMore) {
  struct Case {
    std::uint64_t limit, open, later;
    std::uint64_t bound;
    bool enough;
  };
  const Case cases[] = {
      {1 << 20, 60, 80, 10000, true},  // at most the most
      {1024, 60, 80, 774, true},       // a quarter of the limit (by whole hundreds) is more than the process's own
      {256, 60, 80, 116, true},        // the process's own is more
      {160, 60, 80, 20, true},
      {150, 60, 80, 10, false},        // fewer than the least
      {48, 20, 80, 0, false},
      {20, 10, 80, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const auto p = PlanDescriptors(c.limit, c.open, c.later, 10000, 25, 16);
    EXPECT_EQ(p.own, c.open + c.later);
    EXPECT_EQ(p.bound, c.bound);
    EXPECT_EQ(p.Enough(), c.enough);
    // The limit named is enough, and one less is not.
    EXPECT_TRUE(PlanDescriptors(p.needed, c.open, c.later, 10000, 25, 16).Enough());
    EXPECT_FALSE(PlanDescriptors(p.needed - 1, c.open, c.later, 10000, 25, 16).Enough());
  }
}

TEST(DescriptorPlan, CountsTheProcesssOpenDescriptors) {
  const long before = oskel::server::OpenDescriptors();
  ASSERT_GT(before, 0);
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(oskel::server::OpenDescriptors(), before + 1);
  ::close(fd);
}

}  // namespace
