#include "missions/mission.h"

namespace tavrin {

// The mission store does not exist yet: there are no missions.
std::vector<Mission> listMissions() { return {}; }

}  // namespace tavrin
