/*
 * Turns a user's message and a clock reading into a sentence with the local date and time, or into
 * an empty string. The text is tested first, so the time zone conversion and formatting run only
 * after a match.
 */
#include "agent/instant/time_note.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>

namespace tavrin {

std::string spokenDateTime(const std::tm& local) {
  static constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
  static constexpr std::array<const char*, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  // 15 gives 3, while 0 and 12 both leave 0 and become 12.
  int hour = local.tm_hour % 12;
  if (hour == 0) hour = 12;
  return fmt::format("{}, {} {}, {}, {}:{:02} {}", kDays[local.tm_wday % 7],
                     kMonths[local.tm_mon % 12], local.tm_mday, local.tm_year + 1900, hour,
                     local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
}

bool mentionsTime(std::string_view text) {
  // Static, so the pattern is compiled once, on the first call.
  static const RE2 kTime(
      R"((?i)\b(what time|time is it|today|tonight|tomorrow|yesterday|this (week|weekend|month)|what day|the date|right now|rn)\b)");
  return RE2::PartialMatch(text, kTime);
}

std::string timeLine(std::string_view text, std::time_t now) {
  if (!mentionsTime(text)) return "";
  std::tm local{};
  localtime_r(&now, &local);
  return "\n\nRight now it is " + spokenDateTime(local) + ".";
}

}  // namespace tavrin
