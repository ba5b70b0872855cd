// What the model runtime reaches in the folders above it, in one record the program sets whole at
// start-up (program/upcalls.h). A member left empty means "nothing": each says what then happens.
// Tests set the members they need and reset the record with {}.
// Thread-safe: each reader takes a copy of the record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/json.h"

namespace tavrin {

struct ModelSpec;

// The shared part of a chat request: the system prompt and the tools in chat-completions form.
struct PrefixToolset {
  std::string system;
  Json tools = Json::array();
};

// The user-first counters the model upgrade's quiet check reads.
struct UserTurnsView {
  int active = 0;           // user turns live now
  int64_t lastStarted = 0;  // Unix seconds of the last user turn's start; 0 when none
};

struct RuntimeHooks {
  // Tells a caller waiting at the brain gate why it waits ("Finishing a reply before drawing…"):
  // the agent's activity line. Empty: nothing is shown.
  std::function<void(const Context&, const std::string&)> brainActivity;
  // The running turns for the state snapshot ([{"chat_id", "turn_id"}]): the agent's turn
  // registry. Empty: none.
  std::function<Json()> runningTurns;
  // The chat tool set of a model row (null: outside the catalog) and lean flag, which the
  // prompt-prefix cache warms: the agent's chat tool set. Empty: prewarm builds nothing.
  std::function<PrefixToolset(const ModelSpec*, bool lean)> prefixToolset;
  // The user-first counters the model upgrade's quiet check reads: the agent's user-first gate.
  // Empty: no user turn ever.
  std::function<UserTurnsView()> userTurns;
  // Whether a switch to another model is under way, which auto-tune waits out: the model
  // upgrade's (upgrade/ sits above engine/). Empty: never.
  std::function<bool()> brainSwitching;
};

// Replaces the record.
void setRuntimeHooks(RuntimeHooks hooks);
// A copy of the record in force.
RuntimeHooks runtimeHooks();

}  // namespace tavrin
