// Texting the owner: background work (missions, the approvals inbox, the crash watchdog) tells the
// owner what happened through AgentHooks::ownerText (agent/agent_hooks.h), which the program points
// at the phone channels. Thread-safe.
#pragma once

#include <string>

namespace tavrin {

// Texts the owner through that hook (returns at once); nothing without one.
void textOwner(std::string text);

}  // namespace tavrin
