#include "tools/files/edit_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "base/unicode_text.h"
#include "platform/fs.h"
#include "platform/user_file.h"
#include "tools/files/file_tools.h"
#include "tools/files/paths.h"
#include "tools/files/write_args_internal.h"

namespace tavrin {
namespace {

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

// The failure function of Knuth-Morris-Pratt: for each prefix of `p`, the length of its longest
// proper prefix that is also its suffix.
template <typename T>
std::vector<size_t> prefixLinks(const std::vector<T>& p) {
  std::vector<size_t> link(p.size(), 0);
  for (size_t i = 1, k = 0; i < p.size(); ++i) {
    while (k > 0 && p[i] != p[k]) k = link[k - 1];
    if (p[i] == p[k]) ++k;
    link[i] = k;
  }
  return link;
}

// Calls fn(offset) for each non-overlapping occurrence of `what` (not empty) in `s`, left to
// right. Knuth-Morris-Pratt keeps it O(|s| + |what|): a find from each position compares up to
// |what| bytes there, which a snippet matching almost everywhere makes O(|s| × |what|).
template <typename Fn>
void forEachOccurrence(std::string_view s, std::string_view what, Fn&& fn) {
  const std::vector<size_t> link = prefixLinks(std::vector<char>(what.begin(), what.end()));
  size_t k = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (k == 0) {  // no partial match: jump to the next possible start
      i = s.find(what[0], i);
      if (i == std::string_view::npos) return;
    }
    while (k > 0 && s[i] != what[k]) k = link[k - 1];
    if (s[i] == what[k]) ++k;
    if (k == what.size()) {
      fn(i + 1 - k);
      k = 0;
    }
  }
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  forEachOccurrence(s, from, [&](size_t at) {
    out.append(s.substr(i, at - i)).append(to);
    i = at + from.size();
  });
  out.append(s.substr(i));
  return out;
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

// The lower-cased byte bigrams of one text, counted, to score many texts against it by the Dice
// coefficient: each score costs the other text's length alone, where comparing sorted bigram lists
// would cost this text's length again for every line of a file.
class BigramCounts {
 public:
  explicit BigramCounts(std::string_view text)
      : text_(text), counts_(kBigrams, 0), taken_(kBigrams, 0) {
    std::string lower = lowerCase(text);
    for (size_t i = 0; i + 1 < lower.size(); ++i) ++counts_[bigram(lower, i)];
    total_ = lower.size() < 2 ? 0 : lower.size() - 1;
  }

  // similarity(other, text).
  double diceWith(std::string_view other) {
    if (other.empty() || text_.empty()) return 0;
    if (other == text_) return 1;
    std::string lower = lowerCase(other);
    const size_t total = lower.size() < 2 ? 0 : lower.size() - 1;
    if (total == 0 && total_ == 0) return 0;
    // Both counted with repetition, the common part is the sum of the smaller counts.
    size_t shared = 0;
    for (size_t i = 0; i < total; ++i) {
      uint16_t b = bigram(lower, i);
      if (taken_[b] < counts_[b]) ++taken_[b], ++shared;
    }
    for (size_t i = 0; i < total; ++i) taken_[bigram(lower, i)] = 0;
    return 2.0 * static_cast<double>(shared) / static_cast<double>(total + total_);
  }

 private:
  static constexpr size_t kBigrams = 1 << 16;
  static uint16_t bigram(std::string_view s, size_t i) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[i]) << 8 |
                                 static_cast<unsigned char>(s[i + 1]));
  }

  std::string_view text_;
  std::vector<uint32_t> counts_;
  std::vector<uint32_t> taken_;  // per scored text, reset after it
  size_t total_ = 0;
};

ToolOutcome failed(std::string text) { return {std::move(text), false, std::nullopt}; }

}  // namespace

double similarity(std::string_view a, std::string_view b) { return BigramCounts(b).diceWith(a); }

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

FuzzyMatch fuzzyFind(std::string_view content, std::string_view old) {
  std::vector<std::string_view> want = splitLines(trimLineFeeds(old));
  while (!want.empty() && trimSpace(want.back()).empty()) want.pop_back();
  if (want.empty()) return {};
  std::vector<std::string_view> lines = splitLines(content);
  std::vector<size_t> starts;
  for (size_t i = 0, at = 0; i < lines.size(); ++i) {
    starts.push_back(at);
    at += lines[i].size() + 1;
  }
  // Each wanted line gets a number (equal lines the same one), and each line of the file the
  // number of the wanted line it equals, or none. Knuth-Morris-Pratt over these numbers finds
  // every place in O(lines + wanted lines), where comparing from every line costs lines × wanted
  // lines on a file of repeated lines.
  constexpr uint32_t kNoLine = UINT32_MAX;
  std::unordered_map<std::string_view, uint32_t> ids;
  std::vector<uint32_t> wantIds;
  for (std::string_view w : want) {
    wantIds.push_back(ids.emplace(trimSpace(w), static_cast<uint32_t>(ids.size())).first->second);
  }
  const std::vector<size_t> link = prefixLinks(wantIds);
  size_t found = SIZE_MAX;
  for (size_t i = 0, k = 0; i < lines.size(); ++i) {
    auto it = ids.find(trimSpace(lines[i]));
    const uint32_t id = it == ids.end() ? kNoLine : it->second;
    while (k > 0 && id != wantIds[k]) k = link[k - 1];
    if (id == wantIds[k]) ++k;
    if (k < want.size()) continue;
    if (found != SIZE_MAX) return {};  // ambiguous
    found = i + 1 - want.size();
    k = link[k - 1];
  }
  if (found == SIZE_MAX) return {};
  size_t last = found + want.size() - 1;
  FuzzyMatch m;
  m.start = starts[found];
  m.end = std::min(starts[last] + lines[last].size(), content.size());
  m.indent = std::string(leadingIndent(lines[found]));
  m.found = true;
  return m;
}

std::string reindent(std::string_view replacement, std::string_view old, std::string_view base) {
  replacement = trimLineFeeds(replacement);
  std::string unit = indentUnit(std::string(old) + "\n" + std::string(replacement));
  std::string out = "\t";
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
    for (int l = indentLevel(line, unit) - lowest; l > 0; --l) result += out;
    result.append(line.substr(leadingIndent(line).size()));
  }
  return result;
}

std::string closestHint(std::string_view content, std::string_view old) {
  std::vector<std::string_view> oldLines = splitLines(old);
  std::string_view probe;
  for (std::string_view line : oldLines) {
    if (trimSpace(line).size() > 3) {
      probe = trimSpace(line);
      break;
    }
  }
  if (probe.empty()) return "";
  std::vector<std::string_view> lines = splitLines(content);
  BigramCounts probeCounts(probe);
  double best = 0;
  size_t bestLine = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    double s = probeCounts.diceWith(trimSpace(lines[i]));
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
  size_t to = std::min(bestLine + oldLines.size(), lines.size());
  for (size_t i = from; i < to; ++i)
    out += fmt::format("{:4d}| {}\n", i + 1, cutText(lines[i], 200));
  return out;
}

ToolOutcome toolEditFile(const Context& ctx, const Args& args) {
  // A missing new_text reads as "", which would delete text.
  if (auto refused = missingArgument(args, {"old_text", "new_text"})) return failed(*refused);
  std::string path = decidedWriteTarget(ctx, args.str("path"));
  auto data = readWholeForTool(path, "edit whole; use run_command");
  if (!data) return data.error();
  // Each step below is linear in the file (at most 20 MiB), so a check between them ends a
  // cancelled turn soon enough.
  auto cancelled = [&] { return failed("error: " + ctx.err()->message()); };
  if (ctx.done()) return cancelled();
  const bool crlf = data->find("\r\n") != std::string::npos;
  std::string text = crlf ? replaceAll(*data, "\r\n", "\n") : std::move(*data);
  std::string old = replaceAll(args.str("old_text"), "\r\n", "\n");
  std::string replacement = replaceAll(args.str("new_text"), "\r\n", "\n");
  if (old.empty()) return failed("error: old_text is empty");

  const bool all = args.boolean("replace_all");
  size_t n = 0, first = 0;
  forEachOccurrence(text, old, [&](size_t at) {
    if (n++ == 0) first = at;
  });
  if (ctx.done()) return cancelled();
  bool fuzzy = false;
  if (n == 0) {
    FuzzyMatch m = fuzzyFind(text, old);
    if (ctx.done()) return cancelled();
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
    text.replace(first, old.size(), replacement);
  }
  if (crlf) text = replaceAll(text, "\n", "\r\n");
  if (ctx.done()) return cancelled();
  if (auto w = writeUserFile(path, text); !w) return failed("error: " + w.error().message());
  return {fmt::format("Edited {} ({} replacement(s)){}.", path, all && n >= 1 ? n : 1,
                      fuzzy ? " (matched ignoring indentation)" : ""),
          true, std::nullopt, path};
}

}  // namespace tavrin
