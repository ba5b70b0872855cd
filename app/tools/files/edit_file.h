// The edit_file tool: replaces a snippet of a file by new text. When the exact snippet is absent
// it falls back to a match of whole lines that ignores the whitespace around each line and
// re-indents the replacement to fit the file; when that fails too it points the model at the most
// similar line. The file keeps its CR LF line ends. Offsets and lengths are in bytes; lines are
// split at line feeds. Pure helpers plus the run function; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "tools/args.h"
#include "tools/tool.h"

namespace tavrin {

// The run function of `edit_file` (path, old_text, new_text, replace_all). Failures are texts
// beginning "error: " with ok false; the file is written only when a replacement was made. Takes
// only what read_file takes (a regular file of at most 20 MiB), runs in time about linear in the
// file and the snippet, and a cancelled context ends it without writing ("error: context
// canceled").
ToolOutcome toolEditFile(const Context& ctx, const Args& args);

struct FuzzyMatch {
  size_t start = 0;    // where the first matched line starts
  size_t end = 0;      // the end of the last matched line, before its line feed
  std::string indent;  // the leading blanks and tabs of the first matched line
  bool found = false;
};

// The one place where the lines of `old` (line feeds trimmed off its ends, blank lines off its
// end) equal consecutive lines of `content`, each compared trimmed of whitespace. Not found when
// `old` has no non-blank line or when two places match. Linear in both texts.
FuzzyMatch fuzzyFind(std::string_view content, std::string_view old);

// `replacement` re-indented to stand at `base`: each level beyond its shallowest line, in the
// unit the model used (indentUnit of old + new), becomes one tab, or, under a blank-indented base,
// 2 to 4 blanks (as many as the base has).
std::string reindent(std::string_view replacement, std::string_view old, std::string_view base);

// "\t" when a line begins with a tab; else the fewest leading blanks of the indented non-blank
// lines; else 4 blanks.
std::string indentUnit(std::string_view text);

// Levels at the start of `line`: a tab is one; `unit` (blanks) is one; under a tab unit, 4
// blanks are one.
int indentLevel(std::string_view line, std::string_view unit);

// "Closest match is around line N:\n" with the numbered lines around the line of `content` most
// similar to the first line of `old` longer than 3 bytes (trimmed); a "nothing similar" sentence
// when none scores 0.3; "" when `old` has no such line.
std::string closestHint(std::string_view content, std::string_view old);

// The Dice coefficient of the lower-cased byte bigrams of a and b: 1 for equal texts, 0 when
// either is empty.
double similarity(std::string_view a, std::string_view b);

}  // namespace tavrin
