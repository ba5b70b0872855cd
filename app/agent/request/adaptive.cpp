/*
 * Sorts a message by its word count and a handful of regular expressions, turns the resulting mode
 * into a token budget, and runs the web search for questions about current things. The patterns
 * are tried in a fixed order and the first rule that fits decides, so reordering them changes
 * answers. The search passes through a detached thread and a one-slot channel, and the caller
 * waits on that channel under a deadline. A search that yields nothing usable gives an empty
 * string, not an error.
 */
#include "agent/request/adaptive.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <system_error>

#include "agent/request/agent_pace.h"
#include "agent/request/gen_speed.h"
#include "base/channel.h"
#include "base/text.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "tools/table/tool_table.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

// Built on the first call and then reused; the language runs a local static's initialiser once
// even when threads arrive together.
const RE2& deepPattern() {
  static const RE2 re(
      R"((?i)\b(think (hard|carefully|deeply|it through)|step[- ]by[- ]step|prove|proof|thorough(ly)?|in depth|architecture|design (a|the) system|trade-?offs?|optimi[sz]e|hardest|edge cases|rigorous)\b)");
  return re;
}

// The code fence stands outside the \b pair because backticks are not word characters and would
// have no word boundary to match.
const RE2& workPattern() {
  static const RE2 re(
      R"((?i)(```|\b(error|bug|crash|fix|debug|broken|doesn'?t work|not working|why|how (do|does|can|should|would|to)|explain|compare|plan|strategy|write (a|an|me|the)|build|create|make (a|an|me) (game|script|app|tool|system|bot|plugin)|script|function|algorithm|calculate|math|solve|equation|analy[sz]e|review|refactor|datastore|remote ?event|security|vulnerab|best way|should i|pros and cons|which is better|code)\b))");
  return re;
}

// Anchored at the start, so a greeting word counts here only when it opens the message.
const RE2& greetingPattern() {
  static const RE2 re(
      R"((?i)^(hi|hey|hello|yo|sup|thanks|thank you|thx|ok|okay|cool|nice|great|lol|good morning|good night|gm|gn|bye|yes|no|yep|nope|sure|got it|perfect|awesome|amazing)\b)");
  return re;
}

const RE2& commandPattern() {
  static const RE2 re(
      R"((?i)\b(make it|change (the|it)|set the|switch to|turn (it|the)|add a (section|countdown|product)|remove the|new hero|(start|launch|make|create|build|design) (me )?(a|an|my|the) .{0,40}(business|brand|store|shop|company|website|site|landing page|logo|poster|image|picture|shirt|merch)|handle everything|pause|resume|status|how('s| is) (it|the business) going)\b)");
  return re;
}

// The year alternative covers 2025 to 2039, so "2027" matches and "2024" does not.
const RE2& freshPattern() {
  static const RE2 re(
      R"((?i)\b(latest|newest|current(ly)?|right now|today|tonight|this (week|month|year)|news|price of|how much (is|does|are)|cost of|stock|score|who won|release date|came out|just (released|announced)|update[sd]?|trending|20(2[5-9]|3\d))\b)");
  return re;
}

bool matches(std::string_view text, const RE2& re) { return RE2::PartialMatch(text, re); }

constexpr size_t kQueryBytes = 140;
constexpr size_t kResearchBytes = 3200;
constexpr std::string_view kResearchHeading =
    "## Fresh web results for this request (use them; cite the links you used under "
    "\"Sources:\")\n";

}  // namespace

// Empty text is fast, and the deep cues come before the rest: "Explain it step-by-step" also has a
// work cue, yet ends as "deep".
std::string adaptiveMode(std::string_view text, bool /*lean*/) {
  const std::string_view t = trimSpace(text);
  if (t.empty()) return "fast";
  const size_t n = splitFields(t).size();
  if (matches(t, deepPattern())) return "deep";
  const bool work = matches(t, workPattern());
  if (n > 160 && work) return "deep";
  // Must stay ahead of the work rule below: "hello, can you fix my bug" has 6 words and a work
  // cue, but is answered fast.
  if (n <= 8 && matches(t, greetingPattern())) return "fast";
  if (n < 40 && matches(t, commandPattern())) return "fast";
  // A question mark alone is enough only from 15 words on, so a 10-word question without cues
  // falls through to "fast".
  if (work || n > 45 || (t.find('?') != std::string_view::npos && n >= 15)) return "think";
  return "fast";
}

int64_t thinkBudgetAt(std::string_view mode, bool capped, int step, double tps) {
  const bool deep = mode == "deep";
  int64_t budget = mode == "think" ? 6000 : deep ? 16000 : 0;
  if (capped && (deep || mode == "think")) {
    const double seconds = deep ? 60 : 25;
    const int64_t ceiling = deep ? 2048 : 768;
    // A speed that is zero, negative, infinite or not a number counts as nothing written, which
    // leaves the floor of 96 to decide.
    const double written = std::isfinite(tps) && tps > 0 ? tps * seconds : 0;
    // Compared as doubles before the cast, since converting a double too large for int64_t is
    // undefined. At 20 tokens a second "think" gets 20 * 25 = 500; at a million it stops at 768.
    budget = written >= static_cast<double>(ceiling) ? ceiling : static_cast<int64_t>(written);
    budget = std::max<int64_t>(budget, 96);
  }
  // Halving comes after the floor, so a slow capped request can drop to 48 on later steps.
  if (step > 0) budget /= 2;
  return budget;
}

int64_t thinkBudget(std::string_view mode, bool capped, int step) {
  return thinkBudgetAt(mode, capped, step, capped ? genTPS() : 0);
}

bool needsFresh(std::string_view text) {
  const std::string_view t = trimSpace(text);
  if (t.size() < 8 || t.starts_with("```")) return false;
  if (!matches(t, freshPattern())) return false;
  // Tested last so that "make the latest version of my site blue", which matches both patterns,
  // counts as a command.
  return !matches(t, commandPattern());
}

std::string researchWith(const Context& ctx, std::string_view text, const ToolDef& search,
                         std::chrono::milliseconds limit) {
  if (!search.run) return "";
  const std::string_view t = trimSpace(text);
  const std::string query(t.substr(0, std::min(t.size(), kQueryBytes)));
  Json args = {{"query", query}};
  WithCancel scope = withTimeout(ctx, limit);
  // The search runs in a thread of its own so that a row that does not heed its context still
  // cannot hold the turn past the limit; it is left to finish alone then.
  auto result = std::make_shared<Channel<ToolOutcome>>(1);
  try {
    // The thread owns copies of the function, context and arguments and shares the channel,
    // because it may still run after this call has returned.
    startThread([run = search.run, c = scope.ctx, args = std::move(args), result] {
      ToolOutcome out;
      try {
        out = run(c, Args(args));
      } catch (const std::exception& e) {
        out = {std::string("error: ") + e.what(), false, std::nullopt};
      }
      // The channel has one slot and gets one message, so the thread need not wait for a reader
      // that may have left.
      result->trySend(std::move(out));
    }).detach();
  } catch (const std::system_error&) {
    scope.cancel();
    return "";
  }
  std::optional<ToolOutcome> out = result->recv(scope.ctx);
  // An answer that came as the limit struck is too late all the same.
  const bool late = scope.ctx.done();
  // Cancelling has to follow the reading of `late`, or each answer would look late.
  scope.cancel();
  if (late || !out || !out->ok || trimSpace(out->text).empty()) return "";
  return std::string(kResearchHeading) + cutText(out->text, kResearchBytes);
}

std::string autoResearch(const Context& ctx, std::string_view text) {
  const ToolDef* search = activeTool(tool_name::kWebSearch);
  if (search == nullptr) return "";
  return researchWith(ctx, text, *search, agentPace().researchLimit);
}

}  // namespace tavrin
