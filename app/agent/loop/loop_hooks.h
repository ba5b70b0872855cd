// The agent loop's seams to the folders above it: the mission role prompts (missions/) and the
// intent notes, which read missions/ and sites/. Everything the loop needs from its own folder and
// the folders below it (the mission tool set included), it calls directly. Each hook left unset
// means "nothing to do": the loop then answers with what it has. The program sets them at
// initialisation, before any turn runs; tests set and reset them.
#pragma once

#include <functional>
#include <string>

#include "agent/request/tool_result.h"
#include "base/json.h"
#include "chat/chat.h"
#include "runtime/catalog/catalog.h"

namespace tavrin {

// The tools, MCP references and system prompt of one turn.
struct TurnToolset {
  Json tools = Json::array();
  MCPToolRefs refs;
  std::string system;
};

struct LoopHooks {
  // Set by program/ with the role prompts of missions/: the prompt of a mission agent role (lower
  // case).
  std::function<std::string(const std::string& role)> rolePrompt;
  // Set by program/ with the readers of missions/ and sites/: the intent notes of the user's text.
  std::function<std::string(const Chat&, const std::string& text)> intentNotes;
};

// The hooks in force (a copy, taken once per turn).
LoopHooks loopHooks();
// Replaces all hooks.
void setLoopHooks(LoopHooks hooks);
// Changes some hooks under the lock: `change` edits the current set.
void updateLoopHooks(const std::function<void(LoopHooks&)>& change);

}  // namespace tavrin
