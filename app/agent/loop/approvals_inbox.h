// The approvals inbox: every tool call that waits for the owner's decision right now, from all
// chats, missions and phone conversations, so the owner can answer them from one place. The
// approval wait is the only writer: it adds an entry when a call starts waiting and removes it
// when the wait ends. Each change broadcasts the whole list as the "approvals" event. Entries of
// missions and phone conversations are also texted to the owner (textOwner, owner_text.h).
// In memory only. Thread-safe: one mutex held for one append, removal or copy; broadcasting,
// texting and handing decisions to turns happen outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tavrin {

// One waiting call. The waiter fills every member; the inbox stores the record unchanged.
struct PendingApproval {
  std::string call_id;
  std::string turn_id;
  std::string chat_id;
  std::string title;
  std::string risk;
  std::string preview;  // cut to 1500 bytes by the waiter
  std::string tool;     // omitted from JSON when empty
  std::string source;   // "", "mission", "phone" or "auto"
  int64_t time = 0;     // Unix seconds when the wait began
};

// {call_id, turn_id, chat_id, title, risk, preview, tool (when not empty), source, time}.
Json approvalToJSON(const PendingApproval& a);
// The list as a JSON array, oldest first ([] when empty).
Json approvalListToJSON(const std::vector<PendingApproval>& list);

// Entries are told apart by turn id and call id together: call ids come from the model, and two
// turns may wait on the same one.

// Appends the entry (no check for an existing one with the same ids), broadcasts the list, and for
// sources "mission" and "phone" texts the owner in the background.
void inboxAdd(PendingApproval entry);
// Removes the first entry of that turn and call, then broadcasts the list (also when none
// matched).
void inboxRemove(const std::string& turnID, const std::string& callID);
// A copy of the list, oldest first.
std::vector<PendingApproval> inboxList();
// Hands `decision` to the oldest entry with that call id whose turn still waits on it, going on
// past entries whose turn is gone or does not take it. True when a waiting turn took it. The entry
// stays: its waiter removes it.
bool inboxResolve(const std::string& callID, const std::string& decision);
// The same for the newest entry whose turn takes the decision; nullopt when none does.
std::optional<PendingApproval> inboxResolveLatest(const std::string& decision);
// The phone listing: "Nothing is waiting for approval." or "N waiting:\n• title\n...", the titles
// in plain text (stripMarkdown).
std::string inboxText();

// Tests: an empty inbox.
void resetInboxForTest();

}  // namespace tavrin
