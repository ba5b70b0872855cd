#include "missions/steer.h"

#include "agent/request/user_first.h"
#include "http/event_hub.h"
#include "missions/runner.h"

namespace tavrin {

void steerMission(Mission& m, const MissionSteer& s) {
  // A pause or resume sent while the mission was finishing finds it done: it stays done (a paused
  // finished mission would offer Resume, and a resume would plan it again).
  const bool done = m.status == MissionStatus::kDone;
  if (s.action == "pause") {
    if (!done) m.status = MissionStatus::kPaused;
  } else if (s.action == "stop") {
    m.status = MissionStatus::kStopped;
  } else if (s.action == "replan") {
    for (MTask& t : m.tasks) {
      if (t.status == TaskStatus::kTodo) t.status = TaskStatus::kSkipped;
    }
    m.status = MissionStatus::kPlanning;
    m.next_at = 0;
  } else if (s.action == "resume" && !done) {
    m.status = MissionStatus::kRunning;
    m.fails = 0;
    m.next_at = 0;
    bool open = false;
    for (const MTask& t : m.tasks)
      open = open || t.status == TaskStatus::kTodo || t.status == TaskStatus::kDoing;
    if (!open) m.status = MissionStatus::kPlanning;
  }
  if (s.autopilot) {
    if (*s.autopilot && m.status == MissionStatus::kDone) m.status = MissionStatus::kPlanning;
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
  // A pause that found the mission done paused nothing: the work running now is another's.
  if ((s.action == "pause" && m->status == MissionStatus::kPaused) || s.action == "stop") {
    preemptMission();
  }
  missionWake().trySend(true);
  return std::optional<Mission>(std::move(*m));
}

}  // namespace tavrin
