// Dates of the proleptic Gregorian calendar as day counts from 1970-01-01, and back, for the
// readers and writers of date texts. Pure functions; thread-safe.
#pragma once

#include <cstdint>

namespace tavrin {

struct CivilDate {
  int64_t year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31

  bool operator==(const CivilDate&) const = default;
};

// Days from 1970-01-01 to year-month-day (negative before it). A day past the month's end counts
// on into the next month ("02-30" is "03-02" in a common year). REQUIRES: 1 <= month <= 12.
int64_t daysFromCivil(int64_t year, int month, int day);

// The date `days` after 1970-01-01 (before it when negative).
CivilDate civilFromDays(int64_t days);

}  // namespace tavrin
