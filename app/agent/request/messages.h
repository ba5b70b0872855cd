// Turning a stored chat into the message list of a chat-completions request, kept inside the
// model's context window: token estimates from byte counts, old tool output and arguments
// trimmed in stages, the oldest exchanges dropped when that is not enough, the summarised part of
// the chat replaced by its summary, pictures only for the newest image messages, and the chat
// context in front of the first user message. Also the hidden per-message note.
//
//   Json tools = ...;  // the tool entries of the request
//   Json msgs = buildMessages(chat, system, context,
//                             {.nCtx = 8192, .vision = true, .toolTokens = toolTokens(tools),
//                              .trim = turn.tight, .imageURL = imageDataURL});
//   attachTurnNote(msgs, note);
//
// Request messages are JSON objects: {"role": "system"|"user"|"assistant"|"tool", ...}.
// Pure functions except setUserNote (which saves the chat); thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "chat/chat.h"

namespace tavrin {

struct BuildOptions {
  int64_t nCtx = 0;        // the model server's context size; 0 when unknown
  bool vision = false;     // the running model takes pictures
  int64_t toolTokens = 0;  // toolTokens() of the request's tools
  int trim = 0;            // the turn's trim level: from 1 on, everything is cut harder
  // The data URL of an image file of the chat (by its stored name); "" when it cannot be read.
  // Unset: no image can be read.
  std::function<std::string(const std::string& name)> imageURL;
};

// The request messages for `chat`: a system message holding `systemPrompt`, then the chat's user,
// assistant and tool messages (other roles left out). Details:
//  - the 3 newest messages with images send their pictures when `vision` is on; other image
//    messages send "[N image(s) attached earlier]\n" before their text;
//  - a message's note rides behind its text, marked as not from the user;
//  - a summary replaces the messages before summary_upto when that lies in 1..size-1;
//  - assistant tool calls without a tool result in the sent range are left out, and so are tool
//    results without their call, so no request holds an unpaired call (an assistant message left
//    with neither text nor calls goes too);
//  - past the budget (messageBudget), older tool output and reasoning are cut, then older tool
//    output and long arguments harder, then the oldest exchanges dropped (never the last message);
//  - `contextText` (when not empty) goes in front of the first user message with the summary and
//    a note on dropped exchanges; when empty, those go into the system message.
// The chat is not changed. Never fails: a list that cannot be brought under the budget is sent as
// it is.
Json buildMessages(const Chat& chat, std::string_view systemPrompt, std::string_view contextText,
                   const BuildOptions& options);

// The token budget of the messages: nCtx (16384 when 0 or less) × 0.72 (× 0.5 from trim level 1),
// minus systemPromptBytes / 3, minus toolTokens; at least 1200.
int64_t messageBudget(int64_t nCtx, size_t systemPromptBytes, int64_t toolTokens, int trim);

// The estimate of one request message: its JSON length / 3, with each picture part counted as
// 1100 whatever its size.
int64_t approxTokens(const Json& message);

// The estimate of a request's tools: their JSON length / 3.
int64_t toolTokens(const Json& tools);

// `block` in front of the first message's content when it is a user message (as a leading text
// part of a list content); otherwise a new user message holding the trimmed block goes first.
Json withContextBlock(Json messages, std::string_view block);

// The stored side of a note set on a chat's last user message (applyUserNote).
struct UserNoteSave {
  std::string chatID;
  std::string messageID;  // empty: the stored chat's last user message
  std::string note;
  bool noteChanged = false;
  bool withContext = false;  // the chat's context block goes in the same save
  std::string ctx, ctxEd;
  bool needed() const { return noteChanged || withContext; }
};

// Sets `note` on the chat's last user message in `chat` when it differs from the note there, and
// returns what saveUserNote must store. Nothing changes when the chat has no user message or the
// note is unchanged. With `withContext`, the chat's context block (`ctx`, `ctx_ed`) is stored in
// the same save, so a turn's set-up writes the chat once.
UserNoteSave applyUserNote(Chat& chat, std::string_view note, bool withContext = false);

// Stores a note set by applyUserNote (load-change-save: other changes of the stored chat made
// meanwhile are kept). Nothing is written when nothing changed. Errors: those of updateChat (the
// stored chat must exist).
[[nodiscard]] Result<void> saveUserNote(const UserNoteSave& save);

// applyUserNote, then saveUserNote.
[[nodiscard]] Result<void> setUserNote(Chat& chat, std::string_view note, bool withContext = false);

}  // namespace tavrin
