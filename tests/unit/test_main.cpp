/*
 * Checks how a number of seconds is turned into short text, above and below a minute, and where
 * that text is stored.
 */
#include <gtest/gtest.h>

#include <string>

#include "main.h"

TEST(SecsToHumanTime, RoundsToWholeSecondsAboveAMinute) {
  // Rounding comes before the split into units: 59.6 becomes 60 and thus a minute.
  struct {
    double seconds;
    const char *text;
  } cases[] = {
      {59.6, "1m 0s"},
      {59.4, "59s"},
      {60, "1m 0s"},
      {3661, "1h 1m 1s"},
      {3600, "1h 0m 0s"},
      {90061, "1d 1h 1m 1s"},
      {86400, "1d 0h 0m 0s"},
      {86399.5, "1d 0h 0m 0s"},
      {10 * 86400 + 59, "10d 0h 0m 59s"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(std::string(secs_to_human_time(c.seconds)), c.text) << c.seconds;
}

TEST(SecsToHumanTime, ShortTimesKeepTheirFraction) {
  // Below a minute the unrounded value is shown as a rounded decimal.
  EXPECT_STREQ(secs_to_human_time(0.5), "0.5s");
  EXPECT_STREQ(secs_to_human_time(12.6), "13s");
  EXPECT_STREQ(secs_to_human_time(5), "5.0s");
  EXPECT_STREQ(secs_to_human_time(0), "0s");
}

TEST(SecsToHumanTime, ReusesOneBuffer) {
  const char *first = secs_to_human_time(3661);
  // The second call overwrites the first text, so a caller must copy what it wants to keep.
  const char *second = secs_to_human_time(30);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "30s");
}
