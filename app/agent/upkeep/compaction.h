// Chat compaction: the older part of a long chat is folded into a running summary, written by the
// model in the background while the user is away; the message builder then sends the summary in
// place of the folded messages. Considered after every turn of a chat of a generation-2 edition
// that is not a mission's; runs when the unsummarised part reaches 45% of the context and keeps
// about the newest 30% as real messages, cut at a user message.
//
//   maybeCompact(chat.id, nCtx);  // after a turn; returns at once
//
// Thread-safe: one compaction per chat at a time (a set under its own mutex); the fold is saved
// through the chat store's load-change-save and gives up while the chat has a live user turn, so
// no message a turn saves is ever lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "chat/chat.h"

namespace tavrin {

// A message's size in tokens, estimated: (reasoning bytes / 2 + content bytes + 40) / 3, plus
// each tool call's argument bytes / 3. Without reasoning when `withReasoning` is false.
int64_t messageTokens(const Message& m, bool withReasoning = true);

// Unless the chat is already being checked or compacted, starts a task that decides from the saved
// chat whether compaction is due (nCtx 0 or less: 16384) and, when it is, waits for a quiet moment
// and compacts. Returns at once, without reading the chat. Failures, also a task that cannot
// start, are logged with "[compact] "; the chat is then free for the next check.
void maybeCompact(const std::string& chatID, int64_t nCtx);

// Folds the messages from summary_upto up to the cut into the summary. Errors: the load error,
// llmJSON's, "empty summary", "chat changed during compaction" (nothing saved), the save error.
// Finding nothing to fold is success.
[[nodiscard]] Result<void> compactChat(const Context& ctx, const std::string& chatID, int64_t nCtx);

// The transcript compaction sends for messages [from, to) of `chat`.
std::string compactionTranscript(const Chat& chat, size_t from, size_t to);

// The waiting of a due compaction for a quiet moment: `checks` checks `interval` apart.
struct CompactionPace {
  int checks = 120;
  std::chrono::milliseconds interval{30'000};
};
// Tests: the pace (default: the one above, or 120 checks 50 ms apart under TAVRIN_TEST_PACE).
void setCompactionPaceForTest(const CompactionPace* pace);
// Tests: the number of chats being checked, compacted or waiting to be; of those found due; and
// making every later start of a compaction task fail (as when no thread can be made).
size_t compactionsPendingForTest();
size_t compactionsDueForTest();
void failCompactionStartsForTest(bool fail);

}  // namespace tavrin
