#include "agent/upkeep/compaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "agent/request/tool_result.h"
#include "agent/request/user_first.h"
#include "agent/turn_registry.h"
#include "agent/upkeep/llm_json.h"
#include "base/first_line.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/pace.h"
#include "base/text.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "chat/store.h"
#include "tools/args.h"

namespace tavrin {
namespace {

constexpr int64_t kDefaultCtx = 16384;
constexpr size_t kTranscriptTail = 16000;

struct State {
  std::mutex mu;
  // Guarded by mu:
  std::set<std::string> busy;  // chats being checked, compacted or waiting to be
  std::set<std::string> due;   // those found due (waiting or compacting)
  bool failStarts = false;
};

State& state() {
  static auto* s = new State();
  return *s;
}

Guarded<std::optional<CompactionPace>>& paceSlot() {  // set by tests
  static auto* p = new Guarded<std::optional<CompactionPace>>();
  return *p;
}

CompactionPace pace() {
  if (auto set = paceSlot().get()) return *set;
  CompactionPace p;
  if (testPace()) p.interval = std::chrono::milliseconds(50);
  return p;
}

// Waits until no user turn is active, the chat has no live user turn and the user has been quiet
// for 90 s; after the last check it goes on anyway.
void waitForQuiet(const std::string& chatID) {
  const CompactionPace p = pace();
  for (int i = 0; i < p.checks; ++i) {
    if (activeUserTurns() == 0 && !chatBusy(chatID) && userQuietFor() >= std::chrono::seconds(90)) {
      return;
    }
    if (i + 1 < p.checks) sleepFor(Context(), p.interval);
  }
}

void releaseChat(const std::string& chatID) {
  std::lock_guard lock(state().mu);
  state().busy.erase(chatID);
  state().due.erase(chatID);
}

// Whether the unsummarised part of the saved chat has reached 45% of `budget`; a due chat is
// marked so.
bool markIfDue(const std::string& chatID, int64_t budget) {
  auto loaded = loadChat(chatID);
  if (!loaded) return false;
  size_t from = static_cast<size_t>(std::max<int64_t>(loaded->summary_upto, 0));
  int64_t sum = 0;
  for (size_t i = from; i < loaded->messages.size(); ++i) sum += messageTokens(loaded->messages[i]);
  if (sum < budget * 45 / 100) return false;
  std::lock_guard lock(state().mu);
  state().due.insert(chatID);
  return true;
}

}  // namespace

int64_t messageTokens(const Message& m, bool withReasoning) {
  int64_t reasoning = withReasoning ? static_cast<int64_t>(m.reasoning.size()) / 2 : 0;
  int64_t n = (reasoning + static_cast<int64_t>(m.content.size()) + 40) / 3;
  for (const auto& call : m.tool_calls) n += static_cast<int64_t>(call.arguments.size()) / 3;
  return n;
}

std::string compactionTranscript(const Chat& chat, size_t from, size_t to) {
  std::string out;
  to = std::min(to, chat.messages.size());
  for (size_t i = from; i < to; ++i) {
    const Message& m = chat.messages[i];
    if (m.role == "tool") {
      if (m.tool_ok == false) {
        out += fmt::format("[that failed: {}]\n", cutText(firstLine(m.content), 160));
      }
    } else if (m.role == "user") {
      out += fmt::format("User: {}\n", cutText(m.content, 1500));
    } else if (m.role == "assistant") {
      if (!m.content.empty()) out += fmt::format("Tavrin: {}\n", cutText(m.content, 1200));
      for (const auto& call : m.tool_calls) {
        Args args = parseArgs(call.arguments).value_or(Args());
        out += fmt::format("[Tavrin used {} {}]\n", call.name,
                           cutText(toolSummary(call.name, args), 120));
      }
    }
  }
  return out;
}

Result<void> compactChat(const Context& ctx, const std::string& chatID, int64_t nCtx) {
  auto loaded = loadChat(chatID);
  if (!loaded) return fail(loaded.error());
  const Chat& chat = *loaded;
  const int64_t upto = chat.summary_upto;
  const int64_t keep = nCtx * 3 / 10;
  const int64_t count = static_cast<int64_t>(chat.messages.size());

  // Walk back; the kept part begins at a user message.
  int64_t cut = count;
  int64_t total = 0;
  for (int64_t i = count - 1; i >= 0 && i > upto; --i) {
    total += messageTokens(chat.messages[static_cast<size_t>(i)], false);
    if (total > keep) break;
    if (chat.messages[static_cast<size_t>(i)].role == "user") cut = i;
  }
  if (cut >= count || cut <= upto + 2) return {};

  const size_t from = static_cast<size_t>(std::clamp<int64_t>(upto, 0, count));
  std::string transcript = compactionTranscript(chat, from, static_cast<size_t>(cut));
  if (transcript.size() > kTranscriptTail) {
    transcript.erase(0, transcript.size() - kTranscriptTail);
  }
  std::string user;
  if (!chat.summary.empty()) user = "Previous summary:\n" + chat.summary + "\n\n";
  user += "Conversation to fold in:\n" + transcript +
          "\nWrite the updated running summary (max ~250 words): the user's goals, decisions, "
          "preferences, names, numbers, files/projects created (with paths), what was finished, "
          "open tasks and anything Tavrin promised. Specific and compact; no filler.";
  static const Json kSchema = {{"type", "object"},
                               {"required", {"summary"}},
                               {"properties", {{"summary", {{"type", "string"}}}}}};
  Json out;
  if (auto r = llmJSON(ctx,
                       "You keep the memory of a long conversation between a user and Tavrin, "
                       "their AI. Never invent anything.",
                       user, kSchema, 700, out);
      !r) {
    return fail(r.error());
  }
  std::string summary;
  readString(out, "summary", summary);
  summary = std::string(trimSpace(summary));
  if (summary.empty()) return fail(ErrorCode::kInvalidArgument, "empty summary");

  // The check and the save are one step under the store's lock; a chat with a live user turn, or
  // changed underneath, keeps what it has.
  bool changed = false;
  auto saved = updateChat(chatID, [&](Chat& c) {
    if (c.summary_upto != upto || static_cast<int64_t>(c.messages.size()) < cut ||
        chatBusy(chatID)) {
      changed = true;
      return;
    }
    c.summary = summary;
    c.summary_upto = cut;
  });
  if (!saved || changed) {
    return fail(ErrorCode::kConflict, "chat changed during compaction");
  }
  logf("[compact] chat {}: summarized {} messages", chatID, cut);
  return {};
}

void maybeCompact(const std::string& chatID, int64_t nCtx) {
  bool failStart = false;
  {
    std::lock_guard lock(state().mu);
    if (!state().busy.insert(chatID).second) return;
    failStart = state().failStarts;
  }
  const int64_t budget = nCtx > 0 ? nCtx : kDefaultCtx;
  try {
    if (failStart)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    // The chat is loaded and summed in the task: a long chat must not hold up the end of the turn
    // that asks.
    startThread([chatID, budget] {
      if (markIfDue(chatID, budget)) {
        waitForQuiet(chatID);
        auto timed = withTimeout(Context(), std::chrono::minutes(20));
        BgJob job = bgContext(timed.ctx);
        if (auto r = compactChat(job.ctx, chatID, budget); !r)
          logf("[compact] {}", r.error().message());
        job.release();
        timed.cancel();
      }
      releaseChat(chatID);
    }).detach();
  } catch (const std::system_error& e) {
    // Freed again, or the chat could never be compacted until the program restarts.
    releaseChat(chatID);
    logf("[compact] chat {}: starting the compaction: {}", chatID, e.what());
  }
}

void setCompactionPaceForTest(const CompactionPace* p) {
  paceSlot().set(p ? std::optional<CompactionPace>(*p) : std::nullopt);
}

size_t compactionsPendingForTest() {
  std::lock_guard lock(state().mu);
  return state().busy.size();
}

size_t compactionsDueForTest() {
  std::lock_guard lock(state().mu);
  return state().due.size();
}

void failCompactionStartsForTest(bool fail) {
  std::lock_guard lock(state().mu);
  state().failStarts = fail;
}

}  // namespace tavrin
