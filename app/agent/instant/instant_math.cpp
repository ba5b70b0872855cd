/*
 * Answers a plain sum typed as a message and works out sums buried in longer text. For a whole
 * turn, instantMath takes the newest user message, asks instantMathAllowed, and lets
 * instantMathAnswer build the reply from pureMath's value and fmtNum's text; the events go out and
 * the chat is saved after that. exactMath is a separate way in that scans for sums and touches no
 * chat. Both lean on evalExpr for the arithmetic and on one shared set of compiled patterns.
 */
#include "agent/instant/instant_math.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include "agent/turn.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/unicode_text.h"
#include "chat/store.h"
#include "tools/calc.h"

namespace tavrin {
namespace {

// Counted in bytes after trimming but before lead-in words are taken off, so "can you calculate"
// uses up part of it, and "×" costs two bytes in UTF-8.
constexpr size_t kMaxSumBytes = 80;
// Counts matches, not results: a sum the calculator rejects still uses one of the four.
constexpr int kMaxFound = 4;

struct Patterns {
  // Lead-in words, anchored at the start.
  RE2 lead{
      R"((?i)^(\s*(&|\+\s|\b(and|then|also|ok(ay)?|so|now|hey|yo|quick(ly)?|real quick|could you|can you|would you|will you|pls|please|answer|tell me|say|calculate|calc|solve|compute|work out|what'?s|whats|wats|what is|what are|what|how much is|how much are)\b))*\s*)"};
  // Trailing words and marks, anchored at the end.
  RE2 tail{R"((?i)(\s*(is|equals?|equal to|please|pls|for me|real quick|then)\b|\s*[?=!.]+)*\s*$)"};
  // No sign is accepted, and both captures keep their commas, which readNumber drops later.
  RE2 percent{R"((?i)^(\d[\d,]*(?:\.\d+)?)\s*%\s*of\s*(\d[\d,]*(?:\.\d+)?)$)"};
  // Checks the characters and not their order. "((((1))))" passes here and is turned away by
  // hasOperator, which wants an operator between two digits.
  RE2 exprChars{R"(^[\d\s.,+\-*/x×÷^()]+$)"};
  RE2 hasOperator{R"(\d\s*[-+*/x×÷^]\s*[-(]?\d)"};
  // An operator with the white space around it, for the shown form.
  RE2 display{R"(\s*([-+*/x×÷^])\s*)"};
  // The number part takes in any "." or "," that follows, so in "3x3, then" the match is "3x3,".
  RE2 found{R"([-(]?\d[\d.,]*(?:\s*[-+*/x×÷^]\s*\(?-?\d[\d.,]*\)?)+)"};
};

// C++ initialises a function-local static once even when several threads arrive together, so
// callers need no lock.
const Patterns& patterns() {
  static const Patterns* p = new Patterns();  // never freed: turns may run until the process ends
  return *p;
}

// `from` must not be empty, as find would then match at `pos` forever. The search resumes after
// the inserted text, so a replacement is not scanned again.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string withoutCommas(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ',') out += c;
  }
  return out;
}

double readNumber(std::string_view s) {
  std::string digits = withoutCommas(s);
  double v = 0;
  // from_chars ignores the locale and stops at a comma, hence the stripping first: "2,000" would
  // otherwise read as 2.
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

// "1,250*3" shown as "1,250 × 3": each operator between single blanks.
std::string shownSum(const std::string& s) {
  const RE2& re = patterns().display;
  std::string out;
  re2::StringPiece m[2];
  size_t pos = 0;
  // m[0] is the operator with its blanks, m[1] the operator alone. A match holds at least the
  // operator, so `pos` moves on in each round.
  while (pos < s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, m, 2)) {
    const size_t at = static_cast<size_t>(m[0].data() - s.data());
    out.append(s, pos, at - pos);
    // Compared as a string because "×" and "÷" are more than one byte.
    std::string_view op(m[1].data(), m[1].size());
    if (op == "*" || op == "x") op = "×";
    if (op == "/") op = "÷";
    out += ' ';
    out += op;
    out += ' ';
    pos = at + m[0].size();
  }
  out.append(s, pos);
  // The loop also spaces out a minus that is a sign. "-5*3" becomes " - 5 × 3", is trimmed to "- 5
  // × 3", and the erase below gives "-5 × 3".
  out = replaceAll(std::move(out), "( ", "(");
  out = std::string(trimSpace(out));
  if (out.starts_with("- ")) out.erase(1, 1);
  return out;
}

}  // namespace

std::optional<PureMath> pureMath(std::string_view text) {
  const Patterns& p = patterns();
  std::string s(trimSpace(text));
  if (s.empty() || s.size() > kMaxSumBytes || s.find('\n') != std::string::npos) {
    return std::nullopt;
  }
  // The order matters for the anchors: "hey how much is 10/4 =" loses its lead-in and becomes
  // "10/4 =", then its tail and becomes "10/4". On a bare sum both patterns match nothing of
  // substance.
  RE2::Replace(&s, p.lead, "");
  RE2::GlobalReplace(&s, p.tail, "");
  s = std::string(trimSpace(s));

  std::string first, second;
  // Tried before the character check, which has no "%" and would refuse it. "15% of 2,000" gives
  // 15 / 100 * 2000 = 300, with the comma kept in the shown form.
  if (RE2::FullMatch(s, p.percent, &first, &second)) {
    return PureMath{first + "% of " + second, readNumber(first) / 100 * readNumber(second)};
  }
  if (!RE2::PartialMatch(s, p.exprChars) || !RE2::PartialMatch(s, p.hasOperator)) {
    return std::nullopt;
  }
  // Works on a copy, since shownSum below still needs the signs and commas as the user typed them.
  std::string expr = replaceAll(replaceAll(replaceAll(s, "x", "*"), "×", "*"), "÷", "/");
  auto value = evalExpr(withoutCommas(expr));
  if (!value) return std::nullopt;
  return PureMath{shownSum(s), *value};
}

std::string plainNum(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  // Formatting to 10 decimals and parsing back drops binary noise, and to_chars then writes the
  // shortest form: 0.1 + 0.2 becomes "0.3000000000", then 0.3, then "0.3".
  const std::string rounded = fmt::format("{:.10f}", x);
  double v = 0;
  std::from_chars(rounded.data(), rounded.data() + rounded.size(), v);
  std::string out(400, '\0');  // a double's integer part has at most 309 digits
  auto r = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed);
  out.resize(static_cast<size_t>(r.ptr - out.data()));
  return out;
}

std::string fmtNum(double x) {
  std::string s = plainNum(x);
  const size_t begin = s.starts_with('-') ? 1 : 0;
  size_t end = s.find('.');
  if (end == std::string::npos) end = s.size();
  // The isfinite test matters for "+Inf": it has four characters and no ".", so the loop would
  // print "+,Inf".
  if (end - begin <= 3 || !std::isfinite(x)) return s;
  std::string out = s.substr(0, begin);
  for (size_t i = begin; i < end; ++i) {
    // Counts from the decimal point backwards: in "12346.678" `end` is 5, so a comma goes in
    // before index 2. `i > begin` keeps one from landing in front of the first digit.
    if (i > begin && (end - i) % 3 == 0) out += ',';
    out += s[i];
  }
  out.append(s, end);
  return out;
}

std::string exactMath(std::string_view text) {
  const RE2& re = patterns().found;
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  for (int n = 0; n < kMaxFound && pos < text.size(); ++n) {
    if (!re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    // Moved on before the calculator is asked, so a rejected sum is passed over and not found
    // again.
    pos = static_cast<size_t>(m.data() - text.data()) + m.size();
    const std::string calc(trimSpace(std::string_view(m.data(), m.size())));
    auto value = evalExpr(replaceAll(replaceAll(calc, "x", "*"), "X", "*"));
    if (!value) continue;
    if (!out.empty()) out += "; ";
    out += calc + " = " + plainNum(*value);
  }
  return out;
}

std::optional<Message> instantMathAnswer(std::string_view text) {
  const auto started = std::chrono::steady_clock::now();
  auto sum = pureMath(text);
  // "2^99999" has a value for pureMath, but an infinite one, and is declined here.
  if (!sum || !std::isfinite(sum->value)) return std::nullopt;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return Message{.id = newID(),
                 .role = "assistant",
                 .content = sum->display + " = " + fmtNum(sum->value),
                 .time = static_cast<int64_t>(std::time(nullptr)),
                 .stats = {{"brain", "calc"}, {"seconds", seconds}}};
}

bool instantMathAllowed(std::string_view role, std::string_view source, bool regen,
                        const Chat& chat, bool hasImages) {
  return !regen && role.empty() && source != "mission" && chat.source != "mission" && !hasImages;
}

namespace {

// The whole answer goes out as a single delta, after the assistant_start that carries the same id.
// Stats have their own function because instantMath saves the chat in between.
void sendAnswer(Turn& turn, const Message& m) {
  Json start = turnEvent("assistant_start");
  start["id"] = m.id;
  turn.send(std::move(start));
  Json content = turnEvent("content");
  content["id"] = m.id;
  content["delta"] = m.content;
  turn.send(std::move(content));
}

void sendStats(Turn& turn, const Message& m) {
  Json e = turnEvent("stats");
  e["id"] = m.id;
  e["stats"] = mapToJSON(m.stats);
  turn.send(std::move(e));
}

}  // namespace

bool instantMath(Turn& turn, Chat& chat) {
  // An answer already in the chat is replayed under its own id. Falling through would compute a
  // second one with a new id and append it.
  if (!turn.storedAnswer.empty() && !chat.messages.empty() &&
      chat.messages.back().id == turn.storedAnswer && chat.messages.back().role == "assistant") {
    sendAnswer(turn, chat.messages.back());
    sendStats(turn, chat.messages.back());
    return true;
  }
  // Points into chat.messages, so it must not be used once `chat` is reassigned or appended to
  // below.
  const Message* last = nullptr;
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it) {
    if (it->role == "user") {
      last = &*it;
      break;
    }
  }
  // The null test comes first because the second half reads last->images.
  if (last == nullptr ||
      !instantMathAllowed(turn.role, turn.source, turn.regen, chat, !last->images.empty())) {
    return false;
  }
  std::optional<Message> m = instantMathAnswer(last->content);
  if (!m) return false;
  sendAnswer(turn, *m);
  // The edit is made on the Chat that updateChat hands in; its result then replaces the caller's
  // copy.
  auto saved = updateChat(chat.id, [&](Chat& c) { c.messages.push_back(*m); });
  if (saved) {
    chat = std::move(*saved);
  } else {
    logf("[loop] saving the instant answer of chat {}: {}", chat.id, saved.error().message());
    // The answer has already been sent, so the caller's chat keeps it even though the save failed.
    chat.messages.push_back(*m);
    Json e = turnEvent("error");
    e["text"] = "The answer could not be saved: " + saved.error().message();
    turn.send(std::move(e));
  }
  sendStats(turn, *m);
  return true;
}

void prepareInstantMath() { patterns(); }

}  // namespace tavrin
