/*
 * Checks which texts count as asking for the time, how a date is worded, and that the added line
 * follows the process's time zone. The zone is switched through the TZ variable, which the whole
 * process shares, so a guard object restores it when its scope ends.
 */
#include "agent/instant/time_note.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tavrin {
namespace {

TEST(MentionsTime, MatchesWholeWordsOnly) {
  for (const char* yes :
       {"What time is it", "due TODAY", "this weekend?", "the date please", "need it rn"}) {
    EXPECT_TRUE(mentionsTime(yes)) << yes;
  }
  for (const char* no : {"todays", "turn the lights", "update the dates", "timezone"}) {
    EXPECT_FALSE(mentionsTime(no)) << no;
  }
}

TEST(SpokenDateTime, TwelveHourClockWithoutLeadingZeros) {
  // The values go into std::tm as they are: mon counts from 0, so 2 is March, and wday counts from
  // Sunday as 0.
  struct Case {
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

// Sets the local time zone for one test.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    // Left empty when TZ was not set, so the destructor can tell unset from an empty value.
    if (const char* v = std::getenv("TZ")) saved_ = v;
    ::setenv("TZ", zone, 1);
    tzset();
  }
  ~LocalZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(TimeLine, LocalTimeOnlyWhenTheTextAsksForIt) {
  const std::time_t sundayEvening = 1797189300;  // 2026-12-13 19:15 UTC
  {
    LocalZone utc("UTC0");
    EXPECT_EQ(timeLine("what time is it?", sundayEvening),
              "\n\nRight now it is Sunday, December 13, 2026, 7:15 PM.");
    EXPECT_EQ(timeLine("tell me a joke", sundayEvening), "");
  }
  // POSIX zone strings give the offset to add to reach UTC, hence the minus sign for a zone ahead.
  LocalZone east("UTC-5");  // five hours ahead of UTC: already Monday
  EXPECT_EQ(timeLine("plans for today", sundayEvening),
            "\n\nRight now it is Monday, December 14, 2026, 12:15 AM.");
}

}  // namespace
}  // namespace tavrin
