// The agent's checks for the habits of small models: repeating an answer or a tool call, looking
// around instead of working, asking for a change the reply then only claims, and copying the
// system prompt into the reply; and the one-reply note put on the last user message of a request.
// Pure functions: none keeps state, writes a file or sends an event. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "chat/chat.h"
#include "tools/args.h"

namespace tavrin {

// Lower-cased (Unicode), runs of Unicode white space as one blank, no white space at the ends.
std::string normText(std::string_view text);

// Whether `reply` says again what one of the 8 newest assistant messages with text said: equal
// normalised forms, or, both over 80 bytes normalised, one containing the other. A reply of 24
// bytes or fewer normalised is never a repeat.
bool isRepeat(const Chat& chat, std::string_view reply);

// "This reply" is the chat from its last user message on (the whole chat without one). "The same
// call" is a call of an assistant message in this reply with the same tool name, another call id
// and arguments whose normalised forms are equal.
//
// The content of the newest failed result (tool_ok false) of the same call in this reply; nullopt
// when there is none. A result without tool_ok counts neither way.
std::optional<std::string> priorFailure(const Chat& chat, std::string_view callID,
                                        std::string_view name, std::string_view arguments);
// Whether the same call already succeeded (tool_ok true) in this reply.
bool priorSuccess(const Chat& chat, std::string_view callID, std::string_view name,
                  std::string_view arguments);

// True for list_dir, read_file and search_files, and for a run_command whose trimmed, lower-cased
// command begins with dir, ls, get-childitem, gci, tree, "type ", "cat " or get-content.
bool isLookAround(std::string_view name, const Args& args);

// Whether the user's text asks for a change: not blank, not ending in "?", and holding one of the
// verbs make, change, set, add, ... as a whole word in any case.
bool looksLikeTask(std::string_view text);

// Whether an answer claims a finished change ("done", "updated", "I've added", "is now",
// "all set", "has been created", ...). With no tool run in the turn and a user message that
// looksLikeTask, such an answer is one to discard and ask again.
bool claimsChange(std::string_view answer);

// Puts the trimmed note, after "\n\n[Note for this reply only, not from the user — use it, never
// mention it]\n", on the last "user" message of the request `messages` (a JSON array): appended
// to a text content, or as one more text part of a list content. That message is replaced by one
// holding only role and content. A blank note or a list without a user message is left as it is.
void attachTurnNote(Json& messages, std::string_view note);

// `reply` without the lines that copy a sentence of `systemPrompt`: each sentence of the prompt
// (lines split after ". ", leading "-", "•" and blanks removed) of 50 bytes or more whose first
// 50 bytes occur in the reply removes the reply's line(s) holding them. The result is trimmed; a
// reply under 40 bytes comes back unchanged.
std::string stripPromptLeak(std::string_view reply, std::string_view systemPrompt);

}  // namespace tavrin
