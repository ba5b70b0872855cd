/*
 * Replaces a snippet of a file with new text, first by exact match and, failing that, by a
 * line-wise match that ignores the white space around each line. toolEditFile brings the file and
 * both arguments to plain line feeds, counts the exact matches and turns to fuzzyFind only when
 * there are none. The block found there gives way to the output of reindent, which moves the new
 * lines to the file's own indentation. If that search fails too, closestHint ranks lines by
 * similarity to point at a likely place. The file is written last, so a failed match leaves it
 * untouched.
 */
#include "tools/edit_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "base/unicode_text.h"
#include "platform/fs.h"
#include "tools/paths.h"

namespace tavrin {
namespace {

// The pieces are views into `s`, whose buffer must outlive them. There is one piece more than
// there are line feeds: "a\n" gives "a" and "", and an empty text gives one empty line.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// `from` must not be empty: the search moves on by its length and would otherwise stay in place.
// Inserted text is not searched again, so "\n" can become "\r\n" in one pass.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  for (size_t j; (j = s.find(from, i)) != std::string_view::npos; i = j + from.size()) {
    out.append(s.substr(i, j - i)).append(to);
  }
  out.append(s.substr(i));
  return out;
}

// Counts without overlap, in step with replaceAll: "aa" occurs once in "aaa". `what` must not be
// empty here either.
size_t countOf(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t i = 0; (i = s.find(what, i)) != std::string_view::npos; i += what.size()) ++n;
  return n;
}

std::string_view leadingIndent(std::string_view line) {
  size_t n = line.find_first_not_of(" \t");
  return line.substr(0, n == std::string_view::npos ? line.size() : n);
}

std::string_view trimLineFeeds(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

std::vector<uint16_t> bigrams(std::string_view s) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    // Without the unsigned casts, a byte above 0x7F could be sign-extended and overwrite the other
    // half of the pair.
    out.push_back(static_cast<uint16_t>(static_cast<unsigned char>(s[i]) << 8 |
                                        static_cast<unsigned char>(s[i + 1])));
  }
  // similarity walks two of these lists in step, which needs them sorted.
  std::sort(out.begin(), out.end());
  return out;
}

ToolOutcome failed(std::string text) { return {std::move(text), false, std::nullopt}; }

}  // namespace

// The Dice coefficient of the lower-cased byte pairs, from 0 to 1. "night" and "nacht" have four
// pairs each and share only "ht", so they score 2 * 1 / 8 = 0.25.
double similarity(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 0;
  if (a == b) return 1;
  std::vector<uint16_t> x = bigrams(lowerCase(a));
  std::vector<uint16_t> y = bigrams(lowerCase(b));
  // Two different one-byte texts have no pairs, and the division below would be 0 / 0.
  if (x.empty() && y.empty()) return 0;
  // Both sorted: the common part, counted with repetition, is the sum of the smaller counts.
  size_t shared = 0;
  for (size_t i = 0, j = 0; i < x.size() && j < y.size();) {
    if (x[i] == y[j]) {
      ++shared, ++i, ++j;
    } else if (x[i] < y[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return 2.0 * static_cast<double>(shared) / static_cast<double>(x.size() + y.size());
}

// A line that starts with a tab settles it, even after lines indented by spaces. Otherwise the
// smallest space indent wins: indents of 4 and 8 give 4 spaces. Four is also the default when no
// line is indented.
std::string indentUnit(std::string_view text) {
  size_t fewest = 0;
  for (std::string_view line : splitLines(text)) {
    if (line.starts_with('\t')) return "\t";
    if (line.starts_with(' ') && !trimSpace(line).empty()) {
      size_t n = line.find_first_not_of(' ');
      if (fewest == 0 || n < fewest) fewest = n;
    }
  }
  return std::string(fewest == 0 ? 4 : fewest, ' ');
}

// A tab counts as one level whatever the unit, and under a tab unit so do four spaces. A remainder
// shorter than the unit is not counted: five spaces with a unit of two are level 2.
int indentLevel(std::string_view line, std::string_view unit) {
  int level = 0;
  const bool tabUnit = unit == "\t";
  for (;;) {
    if (line.starts_with('\t')) {
      line.remove_prefix(1);
    } else if (!tabUnit && !unit.empty() && line.starts_with(unit)) {
      line.remove_prefix(unit.size());
    } else if (tabUnit && line.starts_with("    ")) {
      line.remove_prefix(4);
    } else {
      return level;
    }
    ++level;
  }
}

// Finds the one place where every line of `old` equals a line of `content` once both are trimmed.
// Two such places, even overlapping ones, count as not found, so that no edit lands on a guess.
FuzzyMatch fuzzyFind(std::string_view content, std::string_view old) {
  std::vector<std::string_view> want = splitLines(trimLineFeeds(old));
  while (!want.empty() && trimSpace(want.back()).empty()) want.pop_back();
  if (want.empty()) return {};
  std::vector<std::string_view> lines = splitLines(content);
  std::vector<size_t> starts;
  for (size_t i = 0, at = 0; i < lines.size(); ++i) {
    starts.push_back(at);
    // The 1 stands for the line feed that splitLines took out.
    at += lines[i].size() + 1;
  }
  std::vector<std::string_view> wantTrimmed;
  for (std::string_view w : want) wantTrimmed.push_back(trimSpace(w));
  size_t found = SIZE_MAX;
  for (size_t i = 0; i + want.size() <= lines.size(); ++i) {
    bool all = true;
    for (size_t k = 0; k < want.size() && all; ++k) all = trimSpace(lines[i + k]) == wantTrimmed[k];
    if (!all) continue;
    if (found != SIZE_MAX) return {};  // ambiguous
    found = i;
  }
  if (found == SIZE_MAX) return {};
  size_t last = found + want.size() - 1;
  FuzzyMatch m;
  m.start = starts[found];
  // The end leaves out the line feed after the last matched line, so it survives the replacement.
  m.end = std::min(starts[last] + lines[last].size(), content.size());
  m.indent = std::string(leadingIndent(lines[found]));
  m.found = true;
  return m;
}

std::string reindent(std::string_view replacement, std::string_view old, std::string_view base) {
  replacement = trimLineFeeds(replacement);
  // Both snippets are measured together so that levels come out in one unit, even if the
  // replacement shows only deep lines.
  std::string unit = indentUnit(std::string(old) + "\n" + std::string(replacement));
  std::string out = "\t";
  // One level in the output is a tab unless `base` is made of spaces alone; then it is as wide as
  // `base`, held to 2 to 4. A base of 8 spaces gives steps of 4.
  if (!base.empty() && base.find('\t') == std::string_view::npos) {
    out = std::string(std::clamp<size_t>(base.size(), 2, 4), ' ');
  }
  std::vector<std::string_view> lines = splitLines(replacement);
  int lowest = -1;
  for (std::string_view line : lines) {
    if (trimSpace(line).empty()) continue;
    int level = indentLevel(line, unit);
    if (lowest < 0 || level < lowest) lowest = level;
  }
  std::string result;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) result += '\n';
    std::string_view line = lines[i];
    if (trimSpace(line).empty()) continue;
    result.append(base);
    // Levels count from the shallowest line, which lands exactly on `base`. Lines at levels 1 and
    // 2 get `base` and `base` plus one step.
    for (int l = indentLevel(line, unit) - lowest; l > 0; --l) result += out;
    result.append(line.substr(leadingIndent(line).size()));
  }
  return result;
}

std::string closestHint(std::string_view content, std::string_view old) {
  std::vector<std::string_view> oldLines = splitLines(old);
  std::string_view probe;
  // Short lines such as a lone brace would resemble too many places to serve as the probe.
  for (std::string_view line : oldLines) {
    if (trimSpace(line).size() > 3) {
      probe = trimSpace(line);
      break;
    }
  }
  if (probe.empty()) return "";
  std::vector<std::string_view> lines = splitLines(content);
  double best = 0;
  size_t bestLine = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    double s = similarity(trimSpace(lines[i]), probe);
    if (s > best) {
      best = s;
      bestLine = i;
    }
  }
  if (best <= 0 || best < 0.3) {
    return "Nothing similar was found — read_file to see the current contents. ";
  }
  std::string out = fmt::format("Closest match is around line {}:\n", bestLine + 1);
  size_t from = bestLine == 0 ? 0 : bestLine - 1;
  // With the best match at index 9 and three old lines, indexes 8 to 11 are shown, numbered 9 to
  // 12.
  size_t to = std::min(bestLine + oldLines.size(), lines.size());
  for (size_t i = from; i < to; ++i)
    out += fmt::format("{:4d}| {}\n", i + 1, cutText(lines[i], 200));
  return out;
}

ToolOutcome toolEditFile(const Context& ctx, const Args& args) {
  // A cut-off old_text still matches a prefix, and a missing new_text reads as "": either would
  // delete text.
  if (auto refused = incompleteCall(args, {"old_text", "new_text"})) return failed(*refused);
  std::string path = decidedWriteTarget(ctx, args.str("path"));
  auto data = readFile(path);
  if (!data) return failed("error: " + data.error().message());
  const bool crlf = data->find("\r\n") != std::string::npos;
  std::string text = crlf ? replaceAll(*data, "\r\n", "\n") : std::move(*data);
  std::string old = replaceAll(args.str("old_text"), "\r\n", "\n");
  std::string replacement = replaceAll(args.str("new_text"), "\r\n", "\n");
  if (old.empty()) return failed("error: old_text is empty");

  const bool all = args.boolean("replace_all");
  size_t n = countOf(text, old);
  bool fuzzy = false;
  // An exact match takes precedence. The fuzzy path replaces a single block even when replace_all
  // is set.
  if (n == 0) {
    FuzzyMatch m = fuzzyFind(text, old);
    if (!m.found) {
      return failed("error: old_text not found in the file. " + closestHint(text, old) +
                    "Copy the exact current text from there (or read_file that area) and try "
                    "again.");
    }
    text = text.substr(0, m.start) + reindent(replacement, old, m.indent) + text.substr(m.end);
    fuzzy = true;
  } else if (n > 1 && !all) {
    return failed(fmt::format(
        "error: old_text matches {} places. Include more surrounding lines to make it unique, or "
        "set replace_all.",
        n));
  } else if (all) {
    text = replaceAll(text, old, replacement);
  } else {
    size_t at = text.find(old);
    text.replace(at, old.size(), replacement);
  }
  if (crlf) text = replaceAll(text, "\n", "\r\n");
  if (auto w = writeFileInPlace(path, text); !w) return failed("error: " + w.error().message());
  // n is 0 after a fuzzy match, which still counts as one replacement.
  return {fmt::format("Edited {} ({} replacement(s)){}.", path, all && n >= 1 ? n : 1,
                      fuzzy ? " (matched ignoring indentation)" : ""),
          true, std::nullopt, path};
}

}  // namespace tavrin
