/*
 * Pins two text helpers: which phrases count as asking about the time, and how a std::tm is
 * spelled out in English.
 */
#include "agent/time_note.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(MentionsTime, MatchesWholeWordsOnly) {
  for (const char* yes :
       {"What time is it", "due TODAY", "this weekend?", "the date please", "need it rn"}) {
    EXPECT_TRUE(mentionsTime(yes)) << yes;
  }
  // Each holds a trigger word inside a longer one, such as "rn" in "turn" or "date" in "update",
  // so a plain substring search would fail.
  for (const char* no : {"todays", "turn the lights", "update the dates", "timezone"}) {
    EXPECT_FALSE(mentionsTime(no)) << no;
  }
}

TEST(SpokenDateTime, TwelveHourClockWithoutLeadingZeros) {
  struct Case {
    // As in std::tm, mon counts from 0 (2 is March) and wday from Sunday as 0.
    int year, mon, mday, wday, hour, min;
    const char* want;
  } cases[] = {{2025, 2, 9, 0, 15, 5, "Sunday, March 9, 2025, 3:05 PM"},
               {2026, 11, 14, 1, 0, 0, "Monday, December 14, 2026, 12:00 AM"},
               {2026, 0, 1, 4, 12, 30, "Thursday, January 1, 2026, 12:30 PM"}};
  for (const Case& c : cases) {
    std::tm t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.mon;
    t.tm_mday = c.mday;
    t.tm_wday = c.wday;
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    EXPECT_EQ(spokenDateTime(t), c.want);
  }
}

}  // namespace
}  // namespace tavrin
