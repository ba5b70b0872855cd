// The run of one turn through the agent loop, shared by the loop (run_agent.cpp) and its set-up
// (agent_run_setup.cpp). Other code calls runAgent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent_hooks.h"
#include "agent/loop/self_checks.h"
#include "agent/request/messages.h"
#include "agent/request/stream.h"
#include "agent/request/tool_result.h"
#include "agent/turn.h"
#include "base/json.h"
#include "chat/chat.h"
#include "runtime/catalog/catalog.h"
#include "runtime/catalog/editions.h"
#include "store/settings.h"

namespace tavrin::agent_run_detail {

// The tools, MCP references and system prompt of one turn.
struct TurnToolset {
  Json tools = Json::array();
  MCPToolRefs refs;
  std::string system;
};

// Sends the turn event {"type": type, member: text}.
void sendText(Turn& turn, std::string_view type, std::string_view member, const std::string& text);
void sendNotice(Turn& turn, const std::string& text);
void sendError(Turn& turn, const std::string& text);
// The text of the chat's last user message; empty when there is none.
std::string lastUserText(const Chat& chat);

// One run of the loop: the turn's fixed choices and its changing flags.
class AgentRun {
 public:
  AgentRun(Turn& turn, Chat& chat, std::string mode)
      : turn_(turn), chat_(chat), mode_(std::move(mode)), hooks_(agentHooks()) {}
  // Waits for the note's save (settleNote).
  ~AgentRun();
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  void run();

 private:
  bool setUp();
  // One step: a request, its answer and what follows from it; false when the turn ends.
  bool step(int n);
  // The answer to a step's request and what the retry of a failed one needs.
  struct Answer {
    StreamResult result;
    bool cloud = false;          // from a cloud brain (a boost turn)
    uint64_t crashesBefore = 0;  // the model server's crash count before a local request
  };
  // The answer: the cloud first on a boost turn, else (or then) the local model, woken when it
  // is not loaded. nullopt when the turn ends without one.
  std::optional<Answer> ask(Json& body, const std::string& id);
  // After a failed request: a stopped answer is kept as far as it came; a server hiccup is
  // retried (at most kMaxHiccupRetries times); anything else is the turn's error. True when the
  // turn goes on with another step.
  bool retryFailed(const std::string& id, const StreamResult& r, uint64_t crashesBefore);
  // Takes a copied system prompt out of a final answer, and shows the answer without it.
  void removePromptLeak(const std::string& id, StreamResult& r);
  // Saves the answer's message, then records and sends its statistics (speed, context use,
  // usage); false when the save failed.
  bool saveAnswer(const std::string& id, const StreamResult& r, bool cloud);
  // Runs the tool calls; true when the turn goes on, false when it ends or they keep failing.
  bool runToolsAndGoOn(const std::vector<ToolCall>& calls);
  // The final answer: a good cloud answer is remembered, a cut one explained.
  void finishAnswer(const std::string& id, const StreamResult& r, bool cloud);
  Json requestBody(int n);
  // The checks of a successful answer; true when it was dropped for another step.
  bool corrected(const std::string& id, const StreamResult& r, bool cloud);
  // Runs the message's tool calls; false when the turn ends.
  bool runTools(const std::vector<ToolCall>& calls);
  // Waits for the model server in the loop; false (after its event) when it cannot come back.
  bool brainBack(const char* failurePrefix, bool withCause);
  void endCompaction();
  // Stores the note set-up put on the user's message beside the first request, on its own
  // thread, so the model is asked without waiting for the disk.
  void saveNoteBeside(UserNoteSave save);
  // Waits for that save. Called before the loop saves the chat again (a save reloads `chat_`,
  // which must hold the note) and before the turn ends, so the turn is done only once its
  // message is stored.
  void settleNote();

  Turn& turn_;
  Chat& chat_;
  std::string mode_;
  const AgentHooks hooks_;

  Settings settings_;
  const ModelSpec* model_ = nullptr;
  std::string base_;
  int64_t nCtx_ = 0;
  bool vision_ = false;
  const Edition* edition_ = nullptr;
  bool lean_ = false;
  bool older_ = false;
  bool mission_ = false;
  bool boost_ = false;
  bool compactionWanted_ = false;
  std::string lastText_;
  TurnToolset tools_;
  std::string prefixKey_;  // the saved prompt prefix this turn's requests begin with, if any
  int64_t toolTokens_ = 0;
  std::string contextText_;
  std::string turnNote_;
  bool recipe_ = false;
  bool forceTools_ = false;
  int toolRuns_ = 0;
  CorrectionFlags flags_;
  int hiccups_ = 0;
  std::thread noteSave_;
};

}  // namespace tavrin::agent_run_detail
