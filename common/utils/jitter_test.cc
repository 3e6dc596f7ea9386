/*
 * Checks the range of each jitter wait with a seeded generator and a fake clock, and the exact
 * back-off values.
 */
#include "common/utils/jitter.h"

#include "gtest/gtest.h"

namespace vireth::common::utils {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(JitterTest, SleepWithJitterRanges) {
  SeededRng rng(7);
  struct Case {
    int attempt;
    Duration min;
  };
  // Each attempt's window starts at its whole-minute offset and spans 59 seconds.
  const Case cases[] = {
      {0, seconds(0)}, {1, minutes(1)}, {2, minutes(2)}, {3, minutes(4)}, {4, minutes(8)}};
  for (const auto& c : cases) {
    for (int i = 0; i < 200; ++i) {
      Duration d = GetSleepWithJitter(c.attempt, rng);
      EXPECT_GE(d, c.min);
      EXPECT_LE(d, c.min + seconds(59));
      // Only whole seconds are drawn, so no sub-second remainder can appear.
      EXPECT_EQ(d % seconds(1), Duration::zero());
    }
  }
}

TEST(JitterTest, OneTimeSleepWithJitter) {
  FakeClock clock;
  const Duration lo = seconds(60), hi = seconds(300);
  EXPECT_EQ(GetOneTimeSleepWithJitter(seconds(5), seconds(5), clock), seconds(5));
  Duration first = GetOneTimeSleepWithJitter(lo, hi, clock);
  // The same nanosecond of the second draws the same number.
  EXPECT_EQ(GetOneTimeSleepWithJitter(lo, hi, clock), first);
  // A whole-second step leaves the nanosecond part, and so the seed, unchanged, which is why the
  // draw repeats.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(GetOneTimeSleepWithJitter(lo, hi, clock), first);
  Duration seen_min = hi, seen_max = lo;
  for (int i = 0; i < 500; ++i) {
    // Each step changes the nanosecond part and with it the seed, giving a new draw.
    clock.Advance(std::chrono::nanoseconds(7919));
    Duration d = GetOneTimeSleepWithJitter(lo, hi, clock);
    EXPECT_GE(d, lo);
    EXPECT_LT(d, hi);
    seen_min = std::min(seen_min, d);
    seen_max = std::max(seen_max, d);
  }
  EXPECT_LT(seen_min, seconds(80));  // the draws cover the window
  EXPECT_GT(seen_max, seconds(280));
  SeededRng rng(1);
  Duration d = GetOneTimeSleepWithJitter(seconds(1), seconds(60), rng);
  EXPECT_GE(d, seconds(1));
  EXPECT_LT(d, seconds(60));
}

TEST(JitterTest, ExponentialBackoff) {
  const std::pair<int, Duration> cases[] = {
      {0, seconds(2)}, {1, seconds(4)}, {2, seconds(8)}, {3, seconds(16)}};
  for (const auto& [attempt, want] : cases) {
    EXPECT_EQ(GetSleepWithExponentialBackoff(2, attempt), want) << attempt;
  }
  EXPECT_EQ(GetSleepWithExponentialBackoff(3, -1), seconds(1));  // 1.5 cut to 1
}

}  // namespace
}  // namespace vireth::common::utils
