/*
 * Checks that duration_text writes a duration in the largest of ns, µs, ms or s that it reaches,
 * keeping every fraction digit that is needed and dropping trailing zeros, for nanosecond counts
 * and for a duration of another type.
 */
#include "core/duration_text.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;

TEST(DurationText, PicksTheUnitAndTrimsTheFraction) {
  const struct {
    std::int64_t ns;
    const char* expected;
  } cases[] = {
      {0, "0ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1'000'000, "1ms"},
      {1'000'001, "1.000001ms"},
      {834'100'000, "834.1ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'250'000'000, "1.25s"},
      {2'000'000'000, "2s"},
      {1'000'000'001, "1.000000001s"},
      {3'600'010'000'000, "3600.01s"},
      {-1'500'000'000, "-1.5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mirl::duration_text(nanoseconds(c.ns)), c.expected) << c.ns << " ns";
  }
  EXPECT_EQ(mirl::duration_text(std::chrono::milliseconds(12)), "12ms");
  // The most negative count has no positive counterpart in a signed 64-bit value, so this checks
  // that the sign and all nineteen digits come out right at that edge.
  EXPECT_EQ(mirl::duration_text(nanoseconds::min()), "-9223372036.854775808s");
}

}  // namespace
