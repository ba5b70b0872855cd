// The folder missions/business/ holds the business's operations beside the missions: the store
// sales poll and the store connection (sales.h, over store_fetch.h), the weekly owner's letter and
// the CEO loop (owner_letter.h), and the agent's business tools (here), what users see as sales
// toasts, the Sunday letter and the money report.
//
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
