// The folder agent/turn/ holds the start of turns and their protocol: starting a turn (here), the
// chat and stop routes (turn_routes.h) and the open local API for other programs (open_api.h). The
// turn object is agent/turn.h, the registry of turns agent/turn_registry.h.
//
// Turns: one answer of the assistant to one chat message. startTurn stores the user's message,
// registers a Turn and runs the turn's work (runAgent) in a thread of its own; the work reports
// everything it does as turn events ({"type": ..., ...}) on the turn's channel, which the finisher
// always ends with {"type": "done"} before closing it. runTurnSync runs a turn to its end for
// internal callers.
//
//   auto started = startTurn({.chat_id = id, .text = "hi"});
//   if (!started) return fail(started.error());          // "chat not found", "chat is busy"
//   while (auto ev = started->turn->events().recv()) { ... }  // ends after "done"
//
// Thread-safe. The hooks' mutex is held for one read or write, never while calling out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/turn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "chat/chat.h"

namespace tavrin {

// The request that starts a turn. Only the first six members have JSON keys; the others are set
// by internal callers (missions, phone, the image-engine resume) and never come from a request
// body.
struct ChatRequest {
  std::string chat_id;              // empty: a new chat
  std::string text;                 // may be empty when images are attached
  std::vector<std::string> images;  // data URLs ("data:image/png;base64,...")
  std::string mode;                 // "fast", "think", "deep", "auto"; empty: the setting
  bool regenerate = false;          // answer the last user message again
  std::string edition;
  std::string title;   // title of a new chat
  std::string role;    // mission agent role
  std::string extra;   // extra instructions for this turn
  std::string source;  // "", "mission", "auto" or "phone"
};

// Decodes `chat_id`, `text`, `images`, `mode`, `regenerate` and `edition` (names matched without
// regard to case; wrongly typed members stay at their defaults).
ChatRequest chatRequestFromJSON(const Json& j);

struct StartedTurn {
  std::shared_ptr<Turn> turn;
  Chat chat;  // as saved with the new message
};

// Starts a turn: loads the chat (or creates one), appends the user's message with its saved images
// (or, for a regenerate, cuts the chat after its last user message), saves it, registers the turn,
// counts it as a user turn unless its source is "mission", starts its work and broadcasts the chat
// list. Errors: kNotFound "chat not found" for a chat id that does not load (nothing happens);
// kConflict "chat is busy" when a user turn of that chat has not ended (stopped or not) or is
// starting;
// kInvalidArgument "nothing to regenerate: the chat has no message yet" for a regenerate of a
// chat without a user message (or of a new chat); the write
// error when the chat cannot be saved; kUnavailable when no thread can be started (the turn is
// then removed again).
[[nodiscard]] Result<StartedTurn> startTurn(ChatRequest request);

// What runTurnSync gives back.
struct TurnReply {
  std::string text;    // the last assistant message's text, trimmed
  std::string chatID;  // empty when the turn could not start
  // The start's error unchanged, or the turn's last `error` event when it gave no text.
  std::optional<Error> error;
};

// Runs a turn to its end and returns its answer. When `ctx` ends first the turn is cancelled (and
// still read to its end).
[[nodiscard]] TurnReply runTurnSync(const Context& ctx, ChatRequest request);

// The work of one turn, run in the turn's thread; it sends the turn's events. An exception escaping
// it becomes the event {"type": "error", "text": "internal error: ..."}.
using TurnBody = std::function<void(Turn& turn, Chat& chat, const std::string& mode)>;

// Tests: the work every new turn runs instead of runAgent (null: runAgent again).
void setTurnBodyForTest(TurnBody body);
// Tests: turn tasks still running, up to the very end of their thread.
int turnTasksRunningForTest();
// Tests: called by every turn start between its chat's save and its registration (null: none).
void setTurnStartHoldForTest(std::function<void(const std::string& chatID)> hold);

}  // namespace tavrin
