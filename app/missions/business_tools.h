// The business tools of the agent (texting the owner, the phone setup card, starting a mission,
// mission status, recording money and the profit report). The prompts of the mission agent roles
// are missions/agent_roles.h. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "tools/tool.h"

namespace tavrin {

// The six rows send_text, phone_setup, start_mission, mission_status, record_money and
// money_report, in that order, with their run functions.
std::vector<ToolDef> businessTools();

}  // namespace tavrin
