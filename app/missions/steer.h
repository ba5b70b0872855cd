// The owner's steering of one mission from the Missions panel: pause, stop, delete, re-plan,
// resume, Zivudirad on or off and the pace. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "missions/mission.h"

namespace tavrin {

struct MissionSteer {
  std::string action;             // "pause", "stop", "delete", "replan", "resume"; else no status
  std::optional<bool> autopilot;  // absent: unchanged
  std::string pace;               // empty: unchanged; stored without a check
};

// The change to the record alone. The status is set whatever it was (a done mission can be
// stopped or re-planned), except that a done mission stays done on pause and resume; Zivudirad
// turned on for a done mission plans again; a non-empty action is logged as "You: <action>".
void steerMission(Mission& m, const MissionSteer& steer);

// Steers the stored mission `id`: one updateMission call applies steerMission; then, for a stop or
// a pause that paused the mission, the running mission work is preempted; then the worker is woken.
// "delete" removes the mission file only (the archive and the project folder stay), ends the
// approvals its moves wait for as declined, then preempts, broadcasts "missions" and returns
// nullopt without waking the worker. Errors: kNotFound when there is no such mission; those of
// loadMission, updateMission and removeMission.
[[nodiscard]] Result<std::optional<Mission>> steerStoredMission(std::string_view id,
                                                                const MissionSteer& steer);

}  // namespace tavrin
