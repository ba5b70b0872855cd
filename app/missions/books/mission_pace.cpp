/*
 * Keeps one guarded record of timings, copied out and replaced whole, and turns Unix times into
 * local-time text, with localTm doing the conversion for both formats.
 */
#include "missions/books/mission_pace.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "base/guarded.h"

namespace tavrin {
namespace {

Guarded<MissionPace>& paceSlot() {
  // Allocated on first use and never freed, so a thread still running at program exit can read it.
  static auto* p = new Guarded<MissionPace>();
  return *p;
}

}  // namespace

MissionPace missionPace() { return paceSlot().get(); }

void setMissionPaceForTest(const MissionPace& pace) { paceSlot().set(pace); }

std::time_t missionNow() { return unixNow(); }

std::tm localTm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string historyTime(std::time_t t) {
  std::tm tm = localTm(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

std::string notebookTime(std::time_t t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = localTm(t);
  // Hours 0 and 12 both leave 0 and print as 12: 00:05 gives 12:05 AM, 13:05 gives 1:05 PM.
  int hour = tm.tm_hour % 12;
  if (hour == 0) hour = 12;
  return fmt::format("{} {}, {} {}:{:02} {}", kMonths[tm.tm_mon % 12], tm.tm_mday,
                     tm.tm_year + 1900, hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

}  // namespace tavrin
