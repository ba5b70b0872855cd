// The missions' status report: what the owner hears when asking how things are going (the agent's
// status note, later the phone channels). Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "missions/mission.h"

namespace tavrin {

// statusReportOf(listMissions(), the number of entries in the approvals inbox).
std::string statusReport();

// "No missions yet. Text me a goal, e.g. \"start a T-shirt business\"." without missions;
// otherwise a line "🎯 <goal cut to 60 bytes> — <status>" for each of the first 4 (the newest),
// and "🔐 N action(s) waiting for your OK — text \"approvals\"." when `waiting` is above 0; the
// whole trimmed.
std::string statusReportOf(const std::vector<Mission>& missions, size_t waiting);

}  // namespace tavrin
