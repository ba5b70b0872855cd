// The owner's ratings of answers and what they teach: a 👍 keeps the answer in the answer memory
// as "liked", a 👎 takes it out, logs a "user-feedback" failure and keeps the owner's note as a
// "feedback" lesson. Also the training dataset made of the liked chats.
// Thread-safe: the chat is changed through the chat store's load-change-save, so a turn running
// in that chat keeps the rating, and the stores it feeds are changed outside the chat store's lock.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// Sets the rating (its sign: 1, -1 or 0) of message `msgID` of chat `chatID`, then: above 0,
// rememberAnswer(the nearest earlier user message, the answer, "liked", msgID) when there is such
// a message; below 0, forgetAnswer(msgID), a "user-feedback" failure (the question and the answer
// cut to 300 bytes, and the note) and the trimmed note, when not empty, as a "feedback" lesson.
// A message id the chat does not hold (or an empty one) changes nothing and writes nothing.
// Errors: kNotFound "not found" when the chat does not load (missing, unreadable, or an id that
// is not a chat id); the save's error, or the lesson's (the rating is then saved).
[[nodiscard]] Result<void> rateMessage(std::string_view chatID, std::string_view msgID, int rating,
                                       std::string_view note);

// The training dataset in JSON lines: for each chat (newest first, mission chats excluded, chats
// that do not load skipped) with an answer rated above 0, none rated below 0 and no cloud answer
// (stats.brain "boost"), one line {"messages": [...]} of the system element, the user messages
// and the assistant messages with text and no tool calls, each {"content", "role"}; a chat whose
// list would hold 2 elements or fewer gives no line. Never fails.
std::string exportDataset();

}  // namespace tavrin
