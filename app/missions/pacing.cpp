#include "missions/pacing.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/request/owner_text.h"
#include "base/pace.h"
#include "missions/books/mission_pace.h"
#include "missions/posts.h"

namespace tavrin {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

seconds paceDelay(std::string_view pace, bool betweenCycles) {
  if (testPace()) return seconds(2);
  if (pace == "gentle") return betweenCycles ? seconds(hours(2)) : seconds(minutes(10));
  if (pace == "nonstop") return betweenCycles ? seconds(20) : seconds(3);
  return betweenCycles ? seconds(minutes(3)) : seconds(8);
}

std::string durationText(seconds d) {
  int64_t s = d.count();
  std::string sign;
  if (s < 0) {
    sign = "-";
    s = -s;
  }
  const int64_t h = s / 3600, m = s / 60 % 60, r = s % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, r);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, r);
  return fmt::format("{}{}s", sign, r);
}

seconds selfHealBackoff(int64_t fails) {
  const int64_t shift = std::clamp<int64_t>(fails - 4, 0, 5);
  return std::min<seconds>(minutes(15) * (int64_t{1} << shift), hours(6));
}

bool selfHeal(Mission& m) {
  if (m.fails <= 3 || (m.status != MissionStatus::kRunning && m.status != MissionStatus::kPlanning))
    return false;
  const seconds backoff = selfHealBackoff(m.fails);
  m.next_at = missionNow() + backoff.count();
  m.logf("Hit {} problems in a row — retrying in {} (self-healing).", m.fails,
         durationText(backoff));
  // Tasks that keep failing are given up, so the planner plans around them.
  for (MTask& t : m.tasks) {
    if (t.status == TaskStatus::kTodo && t.attempts > 1) t.status = TaskStatus::kFailed;
  }
  return m.fails == 4;
}

void selfHealNotice(const Mission& m) {
  const std::string backoff = durationText(selfHealBackoff(m.fails));
  textOwner(fmt::format(
      "⚠ {} hit a few errors in a row. I'll keep retrying on my own (next in {}). Check the "
      "Missions panel if it keeps happening.",
      m.name, backoff));
  missionPost(
      m, fmt::format("⚠️ Hit a few errors in a row — I'll retry by myself in {} and keep "
                     "going.",
                     backoff));
}

}  // namespace tavrin
