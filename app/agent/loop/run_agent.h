// The folder agent/loop/ holds the agent loop: the run of a turn (here, agent_run.h and its
// set-up), tool execution and the approval inbox
// (execute_tool.h, approvals_inbox.h, plan_tool.h), and the checks of each answer (self_checks.h,
// repeat_checks.h, work_turn.h).
//
// runAgent: the body of every chat turn, run in the turn's own thread by startTurn. It answers
// instantly where it can; otherwise it picks the thinking mode, gathers the tools and the system
// prompt, adds hidden notes for the model, and then loops: build the messages, ask the cloud or
// the local model server for one assistant message, save it, run its tool calls (executeTool; at
// most 16 of one message, the further calls answered by one failed result) and go on, until the
// model answers without tools, the turn is stopped, 6 tool results in a row failed, or 80 steps
// have been taken. Everything the user sees comes out as turn events.
#pragma once

#include <functional>
#include <string>

#include "chat/chat.h"

namespace tavrin {

class Turn;

// Runs the turn to its end (the finisher then sends `done`). `chat` is the turn's copy of the
// chat, kept equal to the stored one. Model, store and tool failures become events; only an
// exception from a tool's own code escapes (the finisher reports it).
void runAgent(Turn& turn, Chat& chat, const std::string& mode);

// While set, the thread that stores the note a turn's set-up puts on the user's message calls
// `hold(chatID)` before it saves. Tests only.
void setNoteSaveHoldForTest(std::function<void(const std::string&)> hold);

// The step limit of one turn.
inline constexpr int kMaxAgentSteps = 80;

}  // namespace tavrin
