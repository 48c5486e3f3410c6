/*
 * Checks the deadline arithmetic on both sides of the 64-bit nanosecond limit. Durations are
 * expected to clamp to the largest or smallest value, while deadlines past the clock's end are
 * expected to come back as nothing.
 */
#include "platform/rpc/deadline.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using oskel::rpc::DeadlineAfter;
using oskel::rpc::SaturatingNanos;
using oskel::rpc::SystemDeadline;
using oskel::rpc::TimeLeft;

TEST(Deadline, SaturatesInsteadOfWrapping) {
  // The largest gRPC timeout and the first hour count past 64-bit nanoseconds.
  EXPECT_EQ(SaturatingNanos(hours(99999999)), nanoseconds::max());
  // An hour is 3600000000000 nanoseconds, and 9223372036854775807 divided by that is 2562047 whole
  // hours: the last count that fits, checked next.
  EXPECT_EQ(SaturatingNanos(hours(2562048)), nanoseconds::max());
  EXPECT_EQ(SaturatingNanos(hours(2562047)), duration_cast<nanoseconds>(hours(2562047)));
  EXPECT_EQ(SaturatingNanos(hours(-99999999)), nanoseconds::min());
  EXPECT_EQ(SaturatingNanos(milliseconds(1500)), nanoseconds(1500000000));

  // One fixed reading serves all the sums, so results can be compared exactly.
  const auto now = system_clock::now();
  EXPECT_EQ(DeadlineAfter<system_clock>(nanoseconds::max(), now), std::nullopt);
  // The clock ends in 2262: 300 years from now lie past it, 200 do not.
  EXPECT_EQ(DeadlineAfter<system_clock>(SaturatingNanos(hours(300 * 24 * 365)), now), std::nullopt);
  // 200 years are 1752000 hours and convert exactly; the 2628000 hours of 300 years were already
  // clamped before the addition.
  EXPECT_EQ(DeadlineAfter<system_clock>(SaturatingNanos(hours(200 * 24 * 365)), now), now + hours(200 * 24 * 365));
  EXPECT_EQ(DeadlineAfter<system_clock>(hours(597), now), now + hours(597));
  EXPECT_EQ(DeadlineAfter<system_clock>(nanoseconds(-5), now), now);
  EXPECT_EQ(DeadlineAfter<steady_clock>(nanoseconds::max()), std::nullopt);

  // The difference itself overflows the clock's count, so which time is later decides the end it
  // clamps to.
  EXPECT_EQ(TimeLeft(system_clock::time_point::max(), system_clock::time_point::min()), nanoseconds::max());
  EXPECT_EQ(TimeLeft(system_clock::time_point::min(), system_clock::time_point::max()), nanoseconds::min());
  EXPECT_EQ(TimeLeft(now + seconds(3), now), seconds(3));

  // gRPC's seconds and nanoseconds: past the clock's range is no deadline.
  const int64_t nowSec = duration_cast<seconds>(now.time_since_epoch()).count();
  EXPECT_EQ(SystemDeadline(nowSec + int64_t{99999999} * 3600, 0), std::nullopt);
  // The seconds alone saturate, so the nanoseconds are never added.
  EXPECT_EQ(SystemDeadline(INT64_MAX, 999999999), std::nullopt);
  EXPECT_EQ(SystemDeadline(nowSec, 250), system_clock::time_point(seconds(nowSec)) + nanoseconds(250));
}

}  // namespace
