#include "agent/loop/approvals_inbox.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "agent/request/owner_text.h"
#include "agent/turn_registry.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/text_markdown.h"
#include "http/event_hub.h"

namespace tavrin {

template <>
struct JsonFields<PendingApproval> {
  static constexpr Field<PendingApproval> kList[] = {
      field<&PendingApproval::call_id>("call_id"),
      field<&PendingApproval::turn_id>("turn_id"),
      field<&PendingApproval::chat_id>("chat_id"),
      field<&PendingApproval::title>("title"),
      field<&PendingApproval::risk>("risk"),
      field<&PendingApproval::preview>("preview"),
      field<&PendingApproval::tool>("tool", kOmitEmpty),
      field<&PendingApproval::source>("source"),
      field<&PendingApproval::time>("time"),
  };
};

namespace {

constexpr size_t kTextedPreview = 600;

struct Inbox {
  std::mutex mu;
  std::vector<PendingApproval> list;  // oldest first
};

Inbox& inbox() {
  static Inbox* const box = new Inbox();
  return *box;
}

void broadcastList() { broadcast("approvals", approvalListToJSON(inboxList())); }

}  // namespace

Json approvalToJSON(const PendingApproval& a) { return fieldsToJSON(a); }

Json approvalListToJSON(const std::vector<PendingApproval>& list) {
  Json out = Json::array();
  for (const PendingApproval& a : list) out.push_back(approvalToJSON(a));
  return out;
}

void inboxAdd(PendingApproval entry) {
  Inbox& box = inbox();
  const bool texted = entry.source == "mission" || entry.source == "phone";
  std::string message;
  if (texted) {
    // The title in plain text, as a phone shows it; the preview is what will run, unchanged.
    message = fmt::format("🔐 Tavrin needs your OK\n{}\n\n{}\n\nReply \"approve\" or \"deny\".",
                          stripMarkdown(entry.title), cutText(entry.preview, kTextedPreview));
  }
  {
    std::lock_guard lock(box.mu);
    box.list.push_back(std::move(entry));
  }
  broadcastList();
  if (texted) textOwner(std::move(message));
}

void inboxRemove(const std::string& turnID, const std::string& callID) {
  Inbox& box = inbox();
  {
    std::lock_guard lock(box.mu);
    for (auto it = box.list.begin(); it != box.list.end(); ++it) {
      if (it->turn_id == turnID && it->call_id == callID) {
        box.list.erase(it);
        break;
      }
    }
  }
  broadcastList();
}

std::vector<PendingApproval> inboxList() {
  Inbox& box = inbox();
  std::lock_guard lock(box.mu);
  return box.list;
}

namespace {

// Hands the decision to the turn of that entry; false when the turn is gone or no longer waits on
// the call.
bool resolveEntry(const PendingApproval& a, const std::string& decision) {
  std::shared_ptr<Turn> turn = getTurn(a.turn_id);
  return turn && turn->approve(a.call_id, decision);
}

}  // namespace

bool inboxResolve(const std::string& callID, const std::string& decision) {
  // Call ids come from the model, so another turn may have used the same one: go on past entries
  // whose turn does not take the decision.
  for (const PendingApproval& a : inboxList()) {
    if (a.call_id == callID && resolveEntry(a, decision)) return true;
  }
  return false;
}

std::optional<PendingApproval> inboxResolveLatest(const std::string& decision) {
  std::vector<PendingApproval> list = inboxList();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (resolveEntry(*it, decision)) return *it;
  }
  return std::nullopt;
}

std::string inboxText() {
  std::vector<PendingApproval> list = inboxList();
  if (list.empty()) return "Nothing is waiting for approval.";
  std::string out = fmt::format("{} waiting:\n", list.size());
  for (const PendingApproval& a : list) out += fmt::format("• {}\n", stripMarkdown(a.title));
  out += "Reply \"approve\" or \"deny\" (applies to the newest).";
  return out;
}

void resetInboxForTest() {
  Inbox& box = inbox();
  std::lock_guard lock(box.mu);
  box.list.clear();
}

}  // namespace tavrin
