// What the agent reaches in the folders above it, in one record the program sets whole at start-up
// (program/upcalls.h), before any turn runs: the mission role prompts, the intent notes, which
// read missions/ and sites/, the missions the chat context names, the owner's ideas for a mission
// and the texts to the owner. Everything the agent needs from its own folder and the folders below
// it (the mission tool set included), it calls directly. Each member left empty means "nothing to
// do": the agent then answers with what it has. Tests set the members they need and reset the
// record with {}. Thread-safe: each reader takes a copy of the record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat.h"

namespace tavrin {

// One mission as the chat context names it.
struct MissionBrief {
  std::string goal;
  std::string status;  // "planning", "running", "paused", "stopped" or "done"
};

// When a mission reports to the chat: records the text as the owner's idea for it and returns the
// mission's name; otherwise nullopt.
using OwnerIdeaHook =
    std::function<std::optional<std::string>(const std::string& chatID, const std::string& text)>;

struct AgentHooks {
  // The role prompts of missions/: the prompt of a mission agent role (lower case). Empty: none.
  std::function<std::string(const std::string& role)> rolePrompt;
  // The readers of missions/ and sites/: the intent notes of the user's text. Empty: none.
  std::function<std::string(const Chat&, const std::string& text)> intentNotes;
  // The missions of missions/ as the chat context names them, newest change first. Empty: there
  // are none.
  std::function<std::vector<MissionBrief>()> missionBriefs;
  // missions/: when a mission reports to the chat, its owner's idea. Empty: no missions.
  OwnerIdeaHook ownerIdea;
  // How the owner is texted (the phone channels of media/). Empty: nobody is texted.
  std::function<void(std::string)> ownerText;
};

// A copy of the record in force (a turn takes one when it starts).
AgentHooks agentHooks();
// Replaces the record.
void setAgentHooks(AgentHooks hooks);

}  // namespace tavrin
