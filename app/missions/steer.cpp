#include "missions/steer.h"

#include "agent/request/user_first.h"
#include "http/event_hub.h"
#include "missions/runner.h"

namespace tavrin {

void steerMission(Mission& m, const MissionSteer& s) {
  if (s.action == "pause") {
    m.status = "paused";
  } else if (s.action == "stop") {
    m.status = "stopped";
  } else if (s.action == "replan") {
    for (MTask& t : m.tasks) {
      if (t.status == "todo") t.status = "skipped";
    }
    m.status = "planning";
    m.next_at = 0;
  } else if (s.action == "resume") {
    m.status = "running";
    m.fails = 0;
    m.next_at = 0;
    bool open = false;
    for (const MTask& t : m.tasks) open = open || t.status == "todo" || t.status == "doing";
    if (!open) m.status = "planning";
  }
  if (s.autopilot) {
    if (*s.autopilot && m.status == "done") m.status = "planning";
    m.autopilot = *s.autopilot;
  }
  if (!s.pace.empty()) m.pace = s.pace;
  if (!s.action.empty()) m.logf("You: {}", s.action);
}

Result<std::optional<Mission>> steerStoredMission(std::string_view id, const MissionSteer& s) {
  // An unknown id preempts nothing. The record changes before the running work is preempted, so
  // the preempted step, once it returns, already finds the mission paused, stopped or gone.
  auto found = loadMission(id);
  if (!found) return fail(found.error());
  const bool preempt = s.action == "pause" || s.action == "stop" || s.action == "delete";
  if (s.action == "delete") {
    if (auto gone = removeMission(id); !gone) return fail(gone.error());
    // No approval outlives its mission: an approve would run the move for nothing.
    declineMissionApprovals(found->id);
    preemptMission();
    broadcast("missions", true);
    return std::optional<Mission>();
  }
  auto m = updateMission(id, [&](Mission& m) { steerMission(m, s); });
  if (!m) return fail(m.error());
  if (preempt) preemptMission();
  missionWake().trySend(true);
  return std::optional<Mission>(std::move(*m));
}

}  // namespace tavrin
