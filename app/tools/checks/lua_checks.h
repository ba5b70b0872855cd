// Checks of Lua code in its game dialect, Luau: checkLua finds the structural faults (blocks never
// closed, an extra "end" or "until", unterminated strings and long brackets), lintLuau the
// platform calls that compile but misbehave (deprecated or made-up APIs, a `while true do` loop
// that never yields, the client's local player in server code). replyCodeProblems runs both on the
// Lua code blocks of a chat answer. Pure functions; the rules and patterns are built once.
// Thread-safe.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/checks/code_checks.h"

namespace tavrin {

// Block structure and literals of Lua code; stops at the fifth problem (then no never-closed
// reports are added).
std::vector<CodeProblem> checkLua(std::string_view text);

// The 15 line rules (each line up to its first "--"), then frozenLoops, then the line-0 problem
// for server code that reads the local player. Stops once `limit` problems are found, for callers
// that show only the first few.
std::vector<CodeProblem> lintLuau(std::string_view text,
                                  size_t limit = std::numeric_limits<size_t>::max());

// Every `while true do` loop (words outside comments and strings) whose body holds no waiting
// call, at the line of its "while"; nested loops are each checked. A loop without its closing
// word gives nothing (checkLua reports it). At most `limit` problems.
std::vector<CodeProblem> frozenLoops(std::string_view text,
                                     size_t limit = std::numeric_limits<size_t>::max());

// Where one word ([A-Za-z_][A-Za-z0-9_]*) stands: bytes [start, end).
struct WordSpan {
  size_t start = 0;
  size_t end = 0;
};

// Every word of `text` in order.
std::vector<WordSpan> luaWords(std::string_view text);

// Whether the "if" at words[k] of the noise-free `text` starts an if-expression: the byte before
// it (past spaces, tabs and carriage returns) is one of "=(,{[+-*/%^.<>~", or is the end of word
// k-1 when that word is return, and, not, in or or. A line break, ";" or the start of the text
// mean a statement. REQUIRES: k < words.size().
bool ifExpression(std::string_view text, std::span<const WordSpan> words, size_t k);

// `text` with every byte of comments and string literals (long brackets too) turned into a space,
// line breaks kept: same length, same line of every byte.
std::string stripLuaNoise(std::string_view text);

// The problems of the first 4 ```lua / ```luau blocks of a model answer, in their text form
// (lines counted within each block), at most 6; empty when there is no block or no problem.
std::vector<std::string> replyCodeProblems(std::string_view answer);

}  // namespace tavrin
