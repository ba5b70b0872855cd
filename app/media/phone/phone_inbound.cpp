#include "media/phone/phone_inbound.h"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "agent/loop/approvals_inbox.h"
#include "agent/turn/turn.h"
#include "base/log.h"
#include "base/text.h"
#include "base/text_markdown.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "chat/store.h"
#include "media/phone/phone_send.h"
#include "media/phone/phone_settings.h"
#include "missions/books/ledger.h"
#include "missions/mission.h"
#include "missions/status_report.h"

namespace tavrin {
namespace {

constexpr std::string_view kPhoneTitle = "📱 Phone";

// One message at a time across every channel; approval words do not wait for it.
std::mutex& inboundLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Messages waiting per channel, each channel served by one worker thread at a time, so a flood
// of messages costs one thread and a bounded queue rather than a thread each.
struct InboundQueue {
  std::deque<std::string> waiting;
  bool working = false;  // a worker serves this queue
};

std::mutex& queuesLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Guarded by queuesLock(). Keyed by the channel name (the poll tasks' fixed set).
std::map<std::string, InboundQueue>& queues() {
  static auto* q = new std::map<std::string, InboundQueue>();
  return *q;
}

// Workers still running, and messages queued for none (tests wait for both to end). Changed
// under queuesLock(); read without it.
std::atomic<int> running{0};

std::string keyOf(std::string_view text) { return lowerCase(trimSpace(text)); }

// Held while an answer goes out, so an approval's confirmation reaches the phone before what
// the approved turn says next.
std::mutex& answerLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

void answerLocked(const std::string& channel, std::string_view text) {
  (void)sendVia(Context(), channel, text);  // a failed answer is dropped
}

void answer(const std::string& channel, std::string_view text) {
  std::lock_guard lock(answerLock());
  answerLocked(channel, text);
}

std::string phoneInstruction(const std::string& channel) {
  return "This message came from the user's phone (" + channel +
         "). Reply briefly in plain text (no markdown tables, no code unless asked). If they want "
         "a business, brand, store or merch line, call launch_business (Zivudirad starts "
         "automatically). For any other ongoing goal, start it with start_mission "
         "(autopilot=true).";
}

void phoneTurn(const std::string& channel, const std::string& text) {
  const MsgConfig c = loadMsg();
  std::string chatID;
  if (!c.phone_chat_id.empty() && loadChat(c.phone_chat_id)) chatID = c.phone_chat_id;
  WithCancel scope = withTimeout(Context(), phonePace().turn);
  ChatRequest req;
  req.chat_id = chatID;
  req.text = text;
  req.mode = "auto";
  req.edition = "business";
  req.title = std::string(kPhoneTitle);
  req.extra = phoneInstruction(channel);
  req.source = "phone";
  TurnReply reply = runTurnSync(scope.ctx, std::move(req));
  scope.cancel();
  if (chatID.empty() && !reply.chatID.empty()) {
    // Logged by saveMsg; the cached record keeps the chat for this run.
    (void)saveMsg([&](MsgConfig& m) { m.phone_chat_id = reply.chatID; });
  }
  if (reply.error) {
    answer(channel, "⚠ " + reply.error->message());
    return;
  }
  answer(channel, stripMarkdown(reply.text.empty() ? "Done." : reply.text));
}

}  // namespace

std::optional<std::string> approvalWord(std::string_view text) {
  std::string key = keyOf(text);
  std::string_view k = key;
  auto edge = [](char ch) { return ch == ' ' || ch == '.' || ch == '!'; };
  while (!k.empty() && edge(k.front())) k.remove_prefix(1);
  while (!k.empty() && edge(k.back())) k.remove_suffix(1);
  static constexpr std::string_view kOnce[] = {"y",    "yes",     "ok",       "okay",    "allow",
                                               "do it", "approve", "approved", "go ahead"};
  static constexpr std::string_view kDeny[] = {"n", "no", "deny", "stop", "don't", "reject"};
  for (std::string_view w : kOnce) {
    if (k == w) return "once";
  }
  for (std::string_view w : kDeny) {
    if (k == w) return "deny";
  }
  return std::nullopt;
}

std::optional<std::string> shortcutAnswer(std::string_view text) {
  const std::string k = keyOf(text);
  if (k == "status" || k == "update" || k == "progress") return phoneStatusReport();
  if (k == "profit" || k == "money" || k == "revenue") return ledgerSummary();
  if (k == "pause" || k == "pause all") {
    return fmt::format("⏸ Paused {} mission(s). Text \"resume\" to continue.",
                       setAllMissions("paused"));
  }
  if (k == "resume" || k == "go" || k == "continue") {
    return fmt::format("▶️ Resumed {} mission(s).", setAllMissions("running"));
  }
  if (k == "help" || k == "?") {
    return std::string(
        "Text me anything. Shortcuts: status · profit · pause · resume · approve · deny · "
        "approvals");
  }
  if (k == "approvals" || k == "pending") return inboxText();
  return std::nullopt;
}

bool pairingMatches(std::string_view text, std::string_view code) {
  if (code.empty()) return false;
  int runs = 0;
  bool equal = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j - i >= 6) {
      ++runs;
      equal = text.substr(i, j - i) == code;
    }
    i = j;
  }
  return runs == 1 && equal;
}

void handleInbound(const std::string& channel, std::string text) {
  // The length alone: a message may carry a key the owner sends to be sealed, and the log keeps
  // no copy of it.
  logf("[phone] inbound via {}: {} bytes", channel, text.size());
  text = cutWhole(text, kInboundMax);
  // No word is both a shortcut and an approval word, so the order of the two checks is free.
  if (auto decision = approvalWord(text)) {
    // Not under inboundLock: a phone turn holding it may be waiting for this very answer.
    std::lock_guard lock(answerLock());
    if (auto took = inboxResolveLatest(*decision)) {
      answerLocked(channel, fmt::format("{}: {}", *decision == "once" ? "✅ Approved" : "❌ Denied",
                                        stripMarkdown(took->title)));
    } else {
      answerLocked(channel, "Nothing is waiting for approval.");
    }
    return;
  }
  std::lock_guard lock(inboundLock());
  if (auto reply = shortcutAnswer(text)) {
    answer(channel, *reply);
    return;
  }
  phoneTurn(channel, text);
}

namespace {

// The worker of one channel: handles its queue in order until it is empty.
void serveQueue(const std::string& channel) {
  for (;;) {
    std::string text;
    {
      std::lock_guard lock(queuesLock());
      InboundQueue& q = queues()[channel];
      if (q.waiting.empty()) {
        q.working = false;
        --running;
        return;
      }
      text = std::move(q.waiting.front());
      q.waiting.pop_front();
    }
    try {
      handleInbound(channel, std::move(text));
    } catch (const std::exception& e) {
      logf("[phone] internal error: {}", e.what());
    }
  }
}

}  // namespace

void handleInboundAsync(const std::string& channel, std::string text) {
  // The word may answer the very approval the channel's worker is waiting for.
  if (approvalWord(text)) {
    handleInbound(channel, std::move(text));
    return;
  }
  bool dropped = false, start = false;
  {
    std::lock_guard lock(queuesLock());
    InboundQueue& q = queues()[channel];
    q.waiting.push_back(std::move(text));
    if (q.waiting.size() > kInboundQueued) {
      q.waiting.pop_front();
      dropped = true;
    }
    if (!q.working) {
      q.working = true;
      ++running;
      start = true;
    }
  }
  if (dropped) {
    logf("[phone] more than {} messages waiting on {}: dropped the oldest", kInboundQueued,
         channel);
  }
  if (!start) return;
  try {
    startThread([channel] { serveQueue(channel); }).detach();
  } catch (const std::system_error& e) {
    // The messages stay queued for the worker of the next message.
    std::lock_guard lock(queuesLock());
    queues()[channel].working = false;
    --running;
    logf("[phone] no thread for inbound messages: {}", e.what());
  }
}

int inboundTasksForTest() { return running.load(); }

}  // namespace tavrin
