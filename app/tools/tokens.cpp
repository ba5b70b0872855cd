/*
 * Splits UTF-8 text into lower-case search terms. tokens decodes one code point at a time and
 * collects neighbouring letters and digits into a run; anything else ends the run and hands it to
 * addRun. addRun emits the whole run first and then its camel-case parts, judging case by the
 * categories saved with each character, since the lower-cased text no longer shows it.
 */
#include "tools/tokens.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "base/unicode_text.h"

namespace tavrin {
namespace {

// Offset and length are in bytes of the original text, so runs and parts can be cut out of it
// directly.
struct Char {
  size_t at, len;
  utf8proc_category_t cat;
};

// Combining marks are not included, so an accent stored as a separate code point ends the run.
bool isLetterOrDigit(utf8proc_category_t c) {
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO || c == UTF8PROC_CATEGORY_ND;
}

// The terms of one run of letters and digits.
void addRun(std::string_view text, const std::vector<Char>& run, std::vector<std::string>& out) {
  size_t begin = run.front().at;
  size_t end = run.back().at + run.back().len;
  std::string whole = lowerCase(text.substr(begin, end - begin));
  // The size is in bytes: "x" is dropped, but a single "é" takes two bytes and is kept.
  if (whole.size() > 1 && !isStopWord(whole)) out.push_back(whole);

  std::vector<size_t> cuts;  // byte offsets where a new part begins
  for (size_t i = 1; i < run.size(); ++i) {
    if (run[i].cat != UTF8PROC_CATEGORY_LU) continue;
    bool afterLower = run[i - 1].cat == UTF8PROC_CATEGORY_LL;
    // Finds the last capital of an upper-case stretch: in "HTMLParser" the P is followed by a
    // lower-case letter, which gives "html" and "parser".
    bool beforeLower = i + 1 < run.size() && run[i + 1].cat == UTF8PROC_CATEGORY_LL;
    if (afterLower || beforeLower) cuts.push_back(run[i].at);
  }
  if (cuts.empty()) return;
  size_t from = begin;
  // There is one more part than there are cuts, and the last one runs to the end. "CFrame" has a
  // cut at 1: "c" is too short, "frame" is kept.
  for (size_t k = 0; k <= cuts.size(); ++k) {
    size_t to = k < cuts.size() ? cuts[k] : end;
    std::string part = lowerCase(text.substr(from, to - from));
    bool last = k == cuts.size();
    if (part.size() >= 3 && !isStopWord(part) && (last || part != whole)) out.push_back(part);
    from = to;
  }
}

}  // namespace

const std::array<std::string_view, 24>& stopWords() {
  static constexpr std::array<std::string_view, 24> kStopWords = {
      "the", "a", "an", "of",   "to",   "in",  "and", "or", "is",   "for",  "on",  "how",
      "do",  "i", "it", "with", "what", "can", "be",  "my", "this", "that", "use", "using"};
  return kStopWords;
}

// Compares exactly, so the word must be lower-cased already.
bool isStopWord(std::string_view word) {
  const auto& w = stopWords();
  return std::find(w.begin(), w.end(), word) != w.end();
}

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::vector<Char> run;
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = -1;
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i);
    utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // A byte that doesn't decode counts as one unassigned character: it ends the run, and the loop
    // still moves forward.
    size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    utf8proc_category_t cat = n > 0 ? utf8proc_category(cp) : UTF8PROC_CATEGORY_CN;
    if (isLetterOrDigit(cat)) {
      run.push_back({i, len, cat});
    } else if (!run.empty()) {
      addRun(text, run, out);
      run.clear();
    }
    i += len;
  }
  // A run that reaches the end of the text has no separator after it to close it.
  if (!run.empty()) addRun(text, run, out);
  return out;
}

}  // namespace tavrin
