// The Lua structure scanner and the blanking of comments and strings.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "tools/checks/checks_internal.h"
#include "tools/checks/lua_checks.h"

namespace tavrin {
namespace {

using checks_internal::isAlpha;
using checks_internal::isDigit;
using checks_internal::LineCursor;

constexpr std::string_view kUnterminatedLong = "unterminated long string/comment ([[ … ]])";

// Takes an unsigned char, so callers cast first; a plain char may be negative from 0x80 on.
bool isWordStart(unsigned char c) { return isAlpha(c) || c == '_'; }
bool isWordPart(unsigned char c) { return isWordStart(c) || isDigit(c); }

// The level of the long bracket opening at `at` ("[", any number of "=", "["), or -1 when the
// bytes there are not one.
int longBracketLevel(std::string_view t, size_t at) {
  if (at >= t.size() || t[at] != '[') return -1;
  // For "[==[" at 0, j stops at 3 and the level is 3 - 0 - 1 = 2; "[[" has level 0.
  size_t j = at + 1;
  while (j < t.size() && t[j] == '=') ++j;
  if (j >= t.size() || t[j] != '[') return -1;
  return static_cast<int>(j - at - 1);
}

// The position just past the closer of a long bracket of `level` that opened at `at`, searched
// from the byte after the opening, or npos when it is never closed.
size_t longBracketEnd(std::string_view t, size_t at, int level) {
  // Level 2 gives four "=", whose ends are then replaced to make "]==]". Closers of another level
  // don't match, so "]]" may stand inside "[==[ ... ]==]".
  std::string closer(static_cast<size_t>(level) + 2, '=');
  closer.front() = ']';
  closer.back() = ']';
  size_t e = t.find(closer, at + static_cast<size_t>(level) + 2);
  return e == std::string_view::npos ? e : e + closer.size();
}

// The previous token of checkLua: a character, or one of these.
enum : int { kEmpty = 0, kStr = 256, kId, kDotDot, kColonColon };

// Whether an "if" at this place starts an expression, as in "x = if a then 1 else 2", rather than
// a statement that needs an "end".
bool expressionPosition(int prev, std::string_view lastWord) {
  static constexpr std::string_view kBefore = "=(,{[+-*/%^<>~#";
  // Leaves out kEmpty, so an "if" at the start of the text is a statement.
  if (prev > 0 && prev < 256)
    return kBefore.find(static_cast<char>(prev)) != std::string_view::npos;
  if (prev == kDotDot) return true;
  if (prev == kId) {
    return lastWord == "return" || lastWord == "and" || lastWord == "or" || lastWord == "not";
  }
  return false;
}

struct Block {
  // Points into the scanned text, so blocks must not outlive it.
  std::string_view kw;
  int line;
};

}  // namespace

// Keeps a stack of open blocks and pairs their keywords with "end" and "until". Comments and
// strings are skipped, so keywords in them don't count. An unterminated string or long bracket is
// reported and the open blocks are still listed after it, as far as the cap allows.
std::vector<CodeProblem> checkLua(std::string_view t) {
  std::vector<CodeProblem> out;
  std::vector<Block> blocks;
  LineCursor lines(t);
  // Loops whose "do" has not come yet. That "do" belongs to the loop's own block, so "while x do
  // end" opens one block and needs one "end".
  int pendingLoops = 0;
  int prev = kEmpty;
  std::string_view lastWord;
  const size_t n = t.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < n && t[i + 1] == '-') {
      // Comments leave prev alone, so an "if" after "x =" and a comment is still an expression.
      const int level = longBracketLevel(t, i + 2);
      if (level < 0) {
        size_t e = t.find('\n', i + 2);
        i = e == std::string_view::npos ? n : e;
        continue;
      }
      size_t e = longBracketEnd(t, i + 2, level);
      if (e == std::string_view::npos) {
        out.push_back({lines.at(i), std::string(kUnterminatedLong)});
        i = n;
      } else {
        i = e;
      }
    } else if (c == '"' || c == '\'' || c == '`') {
      size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (t[j] == '\\') {
          // Skips the escaped byte, a line break included. A backslash as the last byte takes j
          // past the end, hence the min below.
          j += 2;
        } else if (t[j] == static_cast<char>(c)) {
          closed = true;
          ++j;
          break;
        } else if (t[j] == '\n' && c != '`') {
          ++j;
          break;
        } else {
          ++j;
        }
      }
      if (!closed) {
        out.push_back({lines.at(i), fmt::format("unterminated string (missing closing {})",
                                                static_cast<char>(c))});
      }
      i = std::min(j, n);
      prev = kStr;
    } else if (c == '.') {
      const bool two = i + 1 < n && t[i + 1] == '.';
      // ".." is kept apart from ".", since a word after a single dot is a field name and one after
      // the concatenation is not.
      prev = two ? static_cast<int>(kDotDot) : '.';
      i += two ? 2 : 1;
    } else if (c == ':') {
      const bool two = i + 1 < n && t[i + 1] == ':';
      // Likewise a single ":" makes the next word a method name, while after "::" it is still
      // matched as a keyword.
      prev = two ? static_cast<int>(kColonColon) : ':';
      i += two ? 2 : 1;
    } else if (c == '[') {
      const int level = longBracketLevel(t, i);
      if (level < 0) {
        prev = '[';
        ++i;
      } else {
        size_t e = longBracketEnd(t, i, level);
        if (e == std::string_view::npos) {
          out.push_back({lines.at(i), std::string(kUnterminatedLong)});
          i = n;
        } else {
          i = e;
        }
        prev = kStr;
      }
    } else if (isWordStart(c)) {
      size_t s = i++;
      while (i < n && isWordPart(static_cast<unsigned char>(t[i]))) ++i;
      std::string_view w = t.substr(s, i - s);
      // In "t.end" or "t:repeat" the word is a name, so it must neither open nor close a block.
      if (prev == '.' || prev == ':') {
        prev = kId;
        continue;
      }
      // Tested before the statement form; otherwise the block pushed for it would wait for an
      // "end" that never comes.
      if (w == "if" && expressionPosition(prev, lastWord)) {
        // an if-expression has no "end"
      } else if (w == "function" || w == "if" || w == "repeat") {
        blocks.push_back({w, lines.at(s)});
      } else if (w == "for" || w == "while") {
        blocks.push_back({w, lines.at(s)});
        ++pendingLoops;
      } else if (w == "do") {
        // Uses up the "do" of a waiting loop; a "do" with none waiting is a block of its own.
        if (pendingLoops > 0) {
          --pendingLoops;
        } else {
          blocks.push_back({w, lines.at(s)});
        }
      } else if (w == "end") {
        if (blocks.empty()) {
          out.push_back({lines.at(s), "'end' without a matching block (extra 'end')"});
        } else {
          if (blocks.back().kw == "repeat") {
            out.push_back(
                {lines.at(s), fmt::format("'end' closes 'repeat' from line {} (needs 'until')",
                                          blocks.back().line)});
          }
          // Popped even when "end" was the wrong closer, so that one slip does not shift the
          // pairing of the outer blocks.
          blocks.pop_back();
        }
      } else if (w == "until") {
        if (!blocks.empty() && blocks.back().kw == "repeat") {
          blocks.pop_back();
        } else {
          // The stack is left as it is: the block on top still waits for its "end".
          out.push_back({lines.at(s), "'until' without a matching 'repeat'"});
        }
      }
      prev = kId;
      lastWord = w;
    } else {
      // c is unsigned, so the value stays below 256 and can't be taken for kStr or the tokens
      // after it.
      prev = c;
      ++i;
    }
    // A turn adds at most one problem, so the list never grows past the cap.
    if (out.size() >= kMaxCodeProblems) return out;
  }
  for (auto it = blocks.rbegin(); it != blocks.rend() && out.size() < kMaxCodeProblems; ++it) {
    out.push_back({it->line, fmt::format("'{}' opened here is never closed (missing '{}')", it->kw,
                                         it->kw == "repeat" ? "until" : "end")});
  }
  return out;
}

// Replaces comments and strings with spaces, byte for byte, and keeps line breaks. The result has
// the length of the input, so an offset or line found in it holds for the source too.
std::string stripLuaNoise(std::string_view t) {
  std::string out(t);
  const size_t n = t.size();
  // Clamped to n. It writes to the copy while the scan reads the source, so blanked bytes can't
  // change what follows.
  auto blank = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < n; ++k) {
      if (out[k] != '\n') out[k] = ' ';
    }
  };
  size_t i = 0;
  while (i < n) {
    const char c = t[i];
    if (c == '-' && i + 1 < n && t[i + 1] == '-') {
      const int level = longBracketLevel(t, i + 2);
      size_t e;
      if (level >= 0) {
        e = longBracketEnd(t, i + 2, level);
        // A long bracket never closed blanks the rest of the text.
        if (e == std::string_view::npos) e = n;
      } else {
        e = t.find('\n', i + 2);
        if (e == std::string_view::npos) e = n;
      }
      blank(i, e);
      i = e;
    } else if (c == '"' || c == '\'' || c == '`') {
      size_t j = i + 1;
      while (j < n && t[j] != c && t[j] != '\n') j += t[j] == '\\' ? 2 : 1;
      // Takes in the closing quote when there is one; otherwise it stops at the line break or the
      // end, where min undoes a step past n after a last backslash.
      const size_t e = j < n && t[j] == c ? j + 1 : std::min(j, n);
      blank(i, e);
      i = e;
    } else if (c == '[' && longBracketLevel(t, i) >= 0) {
      size_t e = longBracketEnd(t, i, longBracketLevel(t, i));
      if (e == std::string_view::npos) e = n;
      blank(i, e);
      i = e;
    } else {
      // Code is already in the copy, so there is nothing to write.
      ++i;
    }
  }
  return out;
}

}  // namespace tavrin
