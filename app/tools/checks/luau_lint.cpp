// The Luau lint: line rules for deprecated and made-up platform calls, loops that never yield,
// and the local player in server code; and the check of the Lua blocks of a chat answer.

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/checks/checks_internal.h"
#include "tools/checks/lua_checks.h"

namespace tavrin {
namespace {

using checks_internal::byteOptions;
using checks_internal::forEachMatch;
using checks_internal::isAlpha;
using checks_internal::isDigit;
using checks_internal::LineCursor;

// Both views point at string literals, which live as long as the program, so the table can be
// constexpr.
struct LintRule {
  std::string_view pattern;
  std::string_view msg;
};

// The order of the rows is the order of the reports within one line. Each pattern needs a "(", "."
// or ":" in what it matches; a new rule without one would be skipped by mayMatchARule. The group
// (^|[^.:\w]) before wait, spawn and delay keeps task.wait(, obj:wait( and await( from matching,
// since the byte before the word must be none of ".", ":" or a word character.
constexpr LintRule kLuauLintRules[] = {
    {R"re(\bgame\.BindToClose\s*:\s*Connect)re",
     "BindToClose is a method, not an event: use game:BindToClose(function() ... end)"},
    {R"re((?m)(^|[^.:\w])wait\s*\()re", "wait() is deprecated: use task.wait()"},
    {R"re((?m)(^|[^.:\w])spawn\s*\()re", "spawn() is deprecated: use task.spawn()"},
    {R"re((?m)(^|[^.:\w])delay\s*\()re", "delay() is deprecated: use task.delay()"},
    {R"re(:\s*(CreateDataStore|SaveDataStore|GetPlayerProperties|AddProperty|FindProperty|SetPropertyAsync|SavePropertyAsync|HasProperty)\s*\()re",
     "this Roblox API doesn't exist — use DataStoreService:GetDataStore(name) with "
     "GetAsync/SetAsync/UpdateAsync"},
    {R"re(:\s*LocalPlayer\s*\()re",
     "LocalPlayer is a property, not a method (and only exists on the client)"},
    {R"re(\.(Touched|Changed|PlayerAdded|PlayerRemoving|Heartbeat|ChildAdded)\s*:\s*connect\s*\()re",
     "lowercase :connect is deprecated: use :Connect"},
    {R"re(\bInstance\.new\s*\(\s*"[A-Za-z]+"\s*,)re",
     "avoid Instance.new(class, parent): set properties first, then Parent last"},
    {R"re(:\s*AwardBadge\s*\()re",
     "BadgeService:AwardBadge is deprecated: use BadgeService:AwardBadgeAsync(userId, badgeId) "
     "inside pcall"},
    {R"re(:\s*FindPartOnRay\w*\s*\()re",
     "FindPartOnRay is deprecated: use workspace:Raycast(origin, direction, raycastParams)"},
    {R"re(Instance\.new\s*\(\s*"Body(Velocity|Gyro|Position|Force|AngularVelocity|Thrust)")re",
     "Body movers (BodyVelocity, BodyGyro, ...) are deprecated: use LinearVelocity, "
     "AlignOrientation, AlignPosition, VectorForce or AngularVelocity"},
    {R"re(:\s*[Rr]emove\s*\(\s*\))re", "Instance:Remove() is deprecated: use :Destroy()"},
    {R"re((?i)\bhumanoid\s*:\s*LoadAnimation\s*\()re",
     "Humanoid:LoadAnimation is deprecated: load it on the Animator: "
     "humanoid:WaitForChild(\"Animator\"):LoadAnimation(animation)"},
    {R"re(RaycastFilterType\.(Blacklist|Whitelist)\b)re",
     "RaycastFilterType.Blacklist/Whitelist are deprecated: use Exclude/Include"},
    {R"re(:\s*(GetRoleInGroup|GetRankInGroup|IsInGroup)\s*\()re",
     "this group API is deprecated: use player:IsInGroupAsync(groupId) or "
     "GroupService:GetRolesInGroupAsync(userId, groupId)"},
};
constexpr size_t kRuleCount = std::size(kLuauLintRules);

constexpr std::string_view kFrozenLoop =
    "this `while true do` loop never waits, so it freezes the game: put task.wait() inside it (or "
    "use RunService.Heartbeat)";
constexpr std::string_view kServerLocalPlayer =
    "server code (DataStores/PlayerAdded) can't use Players.LocalPlayer — it only exists in "
    "LocalScripts";

// Holds the compiled patterns. RE2 objects can be neither copied nor moved, hence the unique_ptr
// elements in the vector.
struct LuauPatterns {
  LuauPatterns() {
    // Keeps the table's order, because lintLuau uses one index for both rules[r] and the message
    // of kLuauLintRules[r].
    for (const LintRule& r : kLuauLintRules) {
      rules.push_back(std::make_unique<RE2>(r.pattern, byteOptions()));
    }
  }
  std::vector<std::unique_ptr<RE2>> rules;
  RE2 server{
      R"re(\b(DataStoreService|ServerStorage|ServerScriptService|PlayerAdded|OnServerEvent|BindToClose|MessagingService)\b)re",
      byteOptions()};
  RE2 localPlayer{R"re(\bPlayers?\b[^\n]*\.LocalPlayer\b|game\.Players\.LocalPlayer)re",
                  byteOptions()};
  // "Async\s*\(" accepts a call of any name that ends in Async, so store:GetAsync(k) counts as
  // waiting.
  RE2 waiting{
      R"re(\bwait\s*\(|:\s*Wait\s*\(|task\.wait|coroutine\.yield|Async\s*\(|WaitForChild|InvokeServer|InvokeClient)re",
      byteOptions()};
  RE2 luaBlock{"(?s)```(?:lua|luau)[^\\n]*\\n(.*?)```", byteOptions()};
};

// The static is built on the first call, and C++ makes that safe when several threads arrive
// together; afterwards it is only read.
const LuauPatterns& patterns() {
  static const LuauPatterns p;
  return p;
}

bool isWordStart(unsigned char c) { return isAlpha(c) || c == '_'; }
bool isWordPart(unsigned char c) { return isWordStart(c) || isDigit(c); }

// Every rule needs one of these bytes, so most lines of code are passed over at once.
bool mayMatchARule(std::string_view line) {
  return line.find_first_of("(.:") != std::string_view::npos;
}

// Start positions of the waiting calls in the blanked text. No waiting call can run across the
// "do" before a loop body or the "end"/"until" after it, so a body holds one exactly when one of
// these starts inside it.
std::vector<size_t> waitingCalls(std::string_view blanked) {
  // frozenLoops runs a binary search over these positions, so they have to stay in ascending
  // order.
  std::vector<size_t> starts;
  forEachMatch<0>(blanked, patterns().waiting, [&](std::string_view* m) {
    // The match is a view into blanked, so the pointer difference is its byte offset, comparable
    // with the WordSpan offsets of the same text.
    starts.push_back(static_cast<size_t>(m[0].data() - blanked.data()));
    return true;
  });
  return starts;
}

}  // namespace

// A digit can continue a word but not start one: "x1" is one word, while "2x" yields just "x" at
// offset 1.
std::vector<WordSpan> luaWords(std::string_view text) {
  std::vector<WordSpan> words;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    if (!isWordStart(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t s = i++;
    while (i < n && isWordPart(static_cast<unsigned char>(text[i]))) ++i;
    words.push_back({s, i});
  }
  return words;
}

// For "a and if" the words end at 1, 5 and 8. From the start of "if" at 6, p steps back over the
// space to 5, which is where "and" ends, so the answer is true.
bool ifExpression(std::string_view text, std::span<const WordSpan> words, size_t k) {
  static constexpr std::string_view kBefore = "=(,{[+-*/%^.<>~";
  size_t p = words[k].start;
  while (p > 0 && (text[p - 1] == ' ' || text[p - 1] == '\t' || text[p - 1] == '\r')) --p;
  if (p == 0) return false;
  const char c = text[p - 1];
  if (c == '\n' || c == ';') return false;
  if (kBefore.find(c) != std::string_view::npos) return true;
  // Without this test the word before could be taken although another byte stands between, as the
  // "}" in "x}if" does.
  if (k == 0 || words[k - 1].end != p) return false;
  const std::string_view w = text.substr(words[k - 1].start, words[k - 1].end - words[k - 1].start);
  return w == "return" || w == "and" || w == "not" || w == "in" || w == "or";
}

// Works in two passes over the words of the blanked text: the first pairs each opener with its
// closing word, the second looks for a waiting call between the "do" and the closing word of each
// loop. Blanking keeps every byte's position, so line numbers hold for the original text too.
std::vector<CodeProblem> frozenLoops(std::string_view text, size_t limit) {
  std::vector<CodeProblem> out;
  if (limit == 0) return out;
  const std::string blanked = stripLuaNoise(text);
  const std::string_view b = blanked;
  const std::vector<WordSpan> words = luaWords(b);
  auto word = [&](size_t k) { return b.substr(words[k].start, words[k].end - words[k].start); };

  // One pass matches every opener with its closing word, as a depth walk from each opener would.
  constexpr size_t kNone = static_cast<size_t>(-1);
  // closer[k] is the index of the word that closes words[k]; kNone marks words that open nothing
  // and blocks left open.
  std::vector<size_t> closer(words.size(), kNone);
  std::vector<size_t> open;
  bool anyLoop = false;
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string_view w = word(k);
    // "while" and "for" are not pushed, since their "do" already is; pushing both would ask for
    // two closing words per loop. An if-expression has no "end", so pushing it would take the one
    // of the block around it.
    if (w == "do" || w == "repeat" || w == "function" ||
        (w == "if" && !ifExpression(b, words, k))) {
      open.push_back(k);
    } else if ((w == "end" || w == "until") && !open.empty()) {
      // Either closing word ends the innermost open block, whatever opened it.
      closer[open.back()] = k;
      open.pop_back();
    } else if (w == "while") {
      anyLoop = true;
    }
  }
  if (!anyLoop) return out;

  const std::vector<size_t> waits = waitingCalls(b);
  LineCursor lines(b);
  for (size_t k = 0; k + 2 < words.size() && out.size() < limit; ++k) {
    // Comparing words instead of text also accepts "while (true) do", as brackets are not words.
    if (word(k) != "while" || word(k + 1) != "true" || word(k + 2) != "do") continue;
    const size_t end = closer[k + 2];
    if (end == kNone) continue;
    const size_t from = words[k + 2].end, to = words[end].start;
    // In "while true do task.wait() end" the body runs from byte 13 to the "end" at 26. The first
    // waiting call at or after 13 starts at 14, which is below 26, so the loop is passed over. A
    // call in a nested loop counts for the outer loop too, but one after the inner loop does not
    // help the inner one.
    auto it = std::lower_bound(waits.begin(), waits.end(), from);
    if (it != waits.end() && *it < to) continue;
    out.push_back({lines.at(words[k].start), std::string(kFrozenLoop)});
  }
  return out;
}

// The line rules read the text with its strings intact, because the Instance.new patterns look for
// a quoted class name that blanking would remove.
std::vector<CodeProblem> lintLuau(std::string_view text, size_t limit) {
  std::vector<CodeProblem> out;
  if (limit == 0) return out;
  const LuauPatterns& p = patterns();
  int lineNo = 0;
  // With <= the last line is read even without a line break; there e is text.size(), so start
  // moves past it and the loop ends.
  for (size_t start = 0; start <= text.size();) {
    ++lineNo;
    size_t e = text.find('\n', start);
    if (e == std::string_view::npos) e = text.size();
    std::string_view line = text.substr(start, e - start);
    if (size_t c = line.find("--"); c != std::string_view::npos) line = line.substr(0, c);
    if (mayMatchARule(line)) {
      for (size_t r = 0; r < kRuleCount; ++r) {
        // PartialMatch answers yes or no, so a rule reports once per line however often it matches
        // there.
        if (!RE2::PartialMatch(line, *p.rules[r])) continue;
        out.push_back({lineNo, std::string(kLuauLintRules[r].msg)});
        if (out.size() >= limit) return out;
      }
    }
    start = e + 1;
  }
  // The subtraction cannot wrap around, since the loop above returns as soon as out reaches limit.
  for (CodeProblem& f : frozenLoops(text, limit - out.size())) out.push_back(std::move(f));
  if (out.size() >= limit) return out;
  if (RE2::PartialMatch(text, p.server) && RE2::PartialMatch(text, p.localPlayer)) {
    out.push_back({0, std::string(kServerLocalPlayer)});
  }
  return out;
}

// For each block the structural problems come before the lint ones, and the lambda returns false
// to end the search once either cap is reached.
std::vector<std::string> replyCodeProblems(std::string_view answer) {
  constexpr size_t kMaxBlocks = 4, kMaxTexts = 6;
  std::vector<std::string> out;
  size_t blocks = 0;
  forEachMatch<1>(answer, patterns().luaBlock, [&](std::string_view* m) {
    for (const CodeProblem& c : checkLua(m[1])) {
      out.push_back(c.text());
      if (out.size() >= kMaxTexts) return false;
    }
    // At least one slot is left here, because the loop above returns when the sixth text is added.
    for (const CodeProblem& c : lintLuau(m[1], kMaxTexts - out.size())) {
      out.push_back(c.text());
      if (out.size() >= kMaxTexts) return false;
    }
    // Blocks without problems count towards the four as well.
    return ++blocks < kMaxBlocks;
  });
  return out;
}

}  // namespace tavrin
