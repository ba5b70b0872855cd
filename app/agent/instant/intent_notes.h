// Reading what a short, casual message means before the model sees it: whether the user leaves
// the choices to the assistant (userDelegates), and instruction notes for "continue", a
// correction, a question on how things are going, and a request to make something (intentNotes).
// The notes travel with the user's message as its hidden note, never in the system prompt.
// Thread-safe; the patterns are compiled once, by prepareIntentNotes or on first use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "chat/chat.h"

namespace tavrin {

// Whether the user leaves the choices to the assistant. `chat` ends with the user's message,
// whose text is `text`:
//  - a message that is only "idk", "dunno", "no idea", "anything"... is true exactly when the
//    latest assistant message with non-blank content asks something (holds "?");
//  - a message with a you-decide phrase ("whatever", "up to you", "surprise me", "make the site")
//    is true when that assistant message asks something, when the message has fewer than 9 words,
//    or when there is no such assistant message;
//  - false otherwise.
bool userDelegates(const Chat& chat, std::string_view text);

// Where the status note's facts come from; an unset or empty one is left out. Called only when a
// message asks how things are going.
struct StatusFacts {
  std::function<std::string()> report;    // the missions' status report
  std::function<std::string()> ledger;    // the money summary
  std::function<std::string()> projects;  // the recent project names, joined with ", "
};

// The instruction notes for the trimmed `text` (the user's message, last in `chat`): "" when none
// applies, else "\n\n" and the notes joined with "\n\n", in this order: keep-going ("continue" and
// the like, under 7 words, after an answer) or else correction ("no, that's not it", at most 40
// words, after an answer); status (at most 30 words asking how things go, with the facts);
// make-it (at most 30 words asking to make a site, app, game, brand... unless the user delegates).
std::string intentNotes(const Chat& chat, std::string_view text, const StatusFacts& facts);

// Compiles the patterns now (start-up calls it, so no turn pays for it).
void prepareIntentNotes();

}  // namespace tavrin
