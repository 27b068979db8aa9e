/*
 * Table tests for turning durations into compact text and parsing text back into durations.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

using namespace std::chrono;
using corvane::formatDuration;
using corvane::parseDuration;

TEST(Duration, FormatsInCompactUnits) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {850ms, "850ms"},      {1204ms, "1.204s"},
      {63500ms, "1m3.5s"},   {1500ns, "1.5\xc2\xb5s"}, {999ns, "999ns"},
      {5400s, "1h30m0s"},    {-2s, "-2s"},          {1ms, "1ms"},
  };
  // The count is streamed so a failing case names its input. Note that 5400s keeps its zero
  // seconds as "1h30m0s".
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(Duration, ParsesUnitsAndCombinations) {
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"300ms", 300ms}, {"1h30m", 90min}, {"1d", 24h},   {"1.5s", 1500ms},
      {"0", 0ns},       {"5m", 5min},     {"10us", 10us}, {"-1s", -1s},
  };
  for (const auto& c : cases) {
    // "1d" must parse as 24h, and a bare "0" needs no unit.
    auto r = parseDuration(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // A bare number other than zero, an unknown unit, a missing number, a misplaced dot or a doubled
  // sign must fail.
  for (const char* bad : {"", "5", "1x", "s", "1.s5", "--1s"})
    EXPECT_FALSE(parseDuration(bad)) << bad;
}
