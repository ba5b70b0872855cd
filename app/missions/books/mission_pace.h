// The timings of the missions area that tests shorten, in one record, and how the area reads the
// time. missionPace() returns the values in force; the defaults are the real ones. What time it is
// comes from the program's one clock (base/clock.h: tests put a TestClock in force); local dates
// and times follow the process time zone (TZ).
// Thread-safe: the record is copied in and out under its own mutex.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace tavrin {

struct MissionPace {
  using ms = std::chrono::milliseconds;

  // The mission worker's longest sleep between two looks at the missions.
  ms workerWake{20'000};
  // Between two flushes of the queued mission posts.
  ms postFlush{5'000};
  // Between two polls of the store sales.
  ms salesPoll{5 * 60 * 1000};
  // The longest the planner waits for the model (the review of learnings and the plan together).
  ms planLimit{20 * 60 * 1000};
  // The longest a mission's tool move waits for the owner's approval.
  ms approvalLimit{24 * 60 * 60 * 1000};
};

// The timings in force (a copy).
MissionPace missionPace();

// Replaces the timings; tests call it before they start anything.
void setMissionPaceForTest(const MissionPace& pace);

// Unix seconds now, from the program's clock.
std::time_t missionNow();

// `t` in local time.
std::tm localTm(std::time_t t);

// "2026-12-13 18:05": local date and time as the company history writes them.
std::string historyTime(std::time_t t);

// "Dec 13, 2026 6:16 PM": local time as the notebooks' headers write it (English month
// abbreviation, 12-hour clock without a leading zero).
std::string notebookTime(std::time_t t);

}  // namespace tavrin
