// The mission agent roles: the prompt each role adds to a mission turn's system prompt. Pure
// functions over a map built once and only read; thread-safe.
#pragma once

#include <string>

namespace tavrin {

// The prompt of a mission agent role ("core", "developer", "researcher", "designer", "marketer",
// "sales", "operations"), looked up in lower case; "" for any other role.
std::string agentRolePrompt(const std::string& role);

// True when `role` (lower case) names one of those roles.
bool isAgentRole(const std::string& role);

}  // namespace tavrin
