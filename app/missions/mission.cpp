#include "missions/mission.h"

namespace tavrin {

// The mission store does not exist yet: there are no missions.
std::vector<Mission> listMissions() { return {}; }

bool hasActiveAutopilot() {
  for (const Mission& m : listMissions()) {
    if (m.autopilot && (m.status == "running" || m.status == "planning")) return true;
  }
  return false;
}

}  // namespace tavrin
