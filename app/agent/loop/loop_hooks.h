// The agent loop's seams: work the loop asks for that other parts of the program do (instant
// answers, the cloud, answer memory, adaptive thinking, fresh information, the prompt-prefix
// cache, compaction, mission roles and tool sets). Each hook left unset means "nothing to do":
// the loop then answers locally with what it has. Set at program initialisation, before any turn
// runs; tests set and reset them.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/loop/execute_tool.h"
#include "agent/request/stream.h"
#include "base/context.h"
#include "base/json.h"
#include "chat/chat.h"
#include "runtime/catalog/catalog.h"
#include "store/settings.h"

namespace tavrin {

class Turn;

// What a cloud brain answered for one step.
struct CloudAnswer {
  StreamResult result;
  std::string label;  // the serving brain's name
};

// The tools, MCP references and system prompt of one turn.
struct TurnToolset {
  Json tools = Json::array();
  MCPToolRefs refs;
  std::string system;
};

struct LoopHooks {
  // Answers the turn at once (a recipe, a plain sum) and returns true; the loop then ends.
  std::function<bool(Turn&, Chat&)> instantAnswer;
  // Whether this turn's questions go to the cloud first.
  std::function<bool(const std::string& text, const Chat&, const Settings&)> boostWanted;
  // Asks the cloud for one assistant message; nullopt when no cloud brain answered. When the turn
  // was stopped mid-answer, the partial answer with the stop as its error.
  std::function<std::optional<CloudAnswer>(Turn&, const Json& body, const std::string& messageID,
                                           const std::string& lastUserText)>
      tryCloud;
  // The thinking mode for "auto": "fast", "think" or "deep".
  std::function<std::string(const std::string& text, bool lean)> adaptiveMode;
  // The thinking budget in tokens for a mode (nullopt: no budget member).
  std::function<std::optional<int64_t>(const std::string& mode, bool lean, int step)> thinkBudget;
  // Whether the question needs up-to-date information, and the research for it.
  std::function<bool(const std::string& text)> needsFresh;
  std::function<std::string(const Context&, const std::string& text)> autoResearch;
  // The role prompt of a mission agent role (lower case).
  std::function<std::string(const std::string& role)> rolePrompt;
  // Knowledge notes for the turn.
  std::function<std::string(const Chat&, const std::string& text)> recipeNote;
  std::function<std::string(const std::string& text)> recallAnswer;
  std::function<void(const std::string& text, const std::string& answer, const std::string& brain,
                     const std::string& messageID)>
      rememberAnswer;
  std::function<std::string(const std::string& text)> exactMath;
  std::function<bool(const Chat&, const std::string& text)> userDelegates;
  std::function<std::string(const Chat&, const std::string& text)> intentNotes;
  // The wall clock of the time line in the user's note; unset: the system clock.
  std::function<std::time_t()> now;
  // Warms the model server's saved prompt prefix for this tool set.
  std::function<void(const Context&, const Chat&, const ModelSpec*, const std::string& system,
                     const Json& tools)>
      ensurePrefix;
  // Starts the compaction check of a chat (in a task of its own).
  std::function<void(const std::string& chatID, int64_t nCtx)> maybeCompact;
  // Whether the user's text asks for work (code, a build, a fix), for the final review.
  std::function<bool(const std::string& text)> workTurn;
  // The final review of a cloud answer to `text`: the fixes it asks for, empty for none (also
  // when the review could not be made).
  std::function<std::vector<std::string>(const Context&, const std::string& text,
                                         const std::string& answer)>
      reviewAnswer;
  // Records the generation speed of a local answer.
  std::function<void(double tps)> noteGenTPS;
  // Replaces the tool set of mission turns (unset: toolset, mission_toolset.h).
  std::function<TurnToolset(const Chat&, const ModelSpec*, bool lean)> missionToolset;
};

// The hooks in force (a copy, taken once per turn).
LoopHooks loopHooks();
// Replaces all hooks.
void setLoopHooks(LoopHooks hooks);
// Changes some hooks under the lock: `change` edits the current set.
void updateLoopHooks(const std::function<void(LoopHooks&)>& change);

}  // namespace tavrin
