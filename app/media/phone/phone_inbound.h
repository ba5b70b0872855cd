// The owner's messages from the phone: the shortcut words, the approval words, Telegram pairing,
// and the phone conversation (turns of one "📱 Phone" chat that pass the same approvals as any
// chat). Messages are handled one at a time under one lock, except approval words, which are
// resolved at once so that a phone turn waiting for the owner's approval can go on. Each channel
// queues its messages (at most kInboundQueued) for one worker thread of its own, started with the
// first message and ending when the queue is empty. Only the poll tasks (phone_poll.h) call in
// here, after checking that the owner sent the message.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Inbound texts are cut to this many bytes (on a whole character) before anything reads them.
inline constexpr size_t kInboundMax = 16 << 10;

// "once" or "deny" when the text is an approval word (trimmed, lowered, and trimmed of spaces, "."
// and "!" at both ends); nullopt otherwise.
std::optional<std::string> approvalWord(std::string_view text);

// The answer of a shortcut word (the whole text, trimmed and lowered); nullopt when it is none.
// Pausing and resuming change the missions.
std::optional<std::string> shortcutAnswer(std::string_view text);

// True when `text` holds exactly one run of six or more digits and that run is `code`.
bool pairingMatches(std::string_view text, std::string_view code);

// Handles one message that arrived over `channel` and sends every answer back over it (a failed
// answer is dropped). Blocks until answered: up to the phone turn's 30 minutes.
void handleInbound(const std::string& channel, std::string text);

// Messages a channel keeps waiting for its worker; past this the oldest is dropped (and logged).
inline constexpr size_t kInboundQueued = 20;

// Queues the message for the channel's worker, which handles the channel's messages in order with
// handleInbound (starting the worker when none runs). An approval word is handled at once in the
// caller's thread instead: the worker may be waiting for it.
void handleInboundAsync(const std::string& channel, std::string text);

// Tests: how many channel workers are still running.
int inboundTasksForTest();

}  // namespace tavrin
