#include "tools/docs/tokens.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "base/unicode_text.h"

namespace tavrin {
namespace {

// What tokens needs to know of a character.
enum class Kind : uint8_t { kOther, kUpper, kLower, kLetterOrDigit };

Kind kindOf(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
      return Kind::kUpper;
    case UTF8PROC_CATEGORY_LL:
      return Kind::kLower;
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return Kind::kLetterOrDigit;
    default:
      return Kind::kOther;
  }
}

// ASCII bytes by table; most text is ASCII.
constexpr std::array<Kind, 128> kAsciiKinds = [] {
  std::array<Kind, 128> k{};
  for (int c = 'A'; c <= 'Z'; ++c) k[c] = Kind::kUpper;
  for (int c = 'a'; c <= 'z'; ++c) k[c] = Kind::kLower;
  for (int c = '0'; c <= '9'; ++c) k[c] = Kind::kLetterOrDigit;
  return k;
}();

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The terms of one run text[begin, end); `cuts` are the byte offsets where camel-case parts begin.
void addRun(std::string_view run, bool ascii, const std::vector<size_t>& cuts,
            std::vector<std::string>& out) {
  std::string whole = ascii ? lowerAscii(run) : lowerCase(run);
  bool keep = whole.size() > 1 && !isStopWord(whole);
  if (cuts.empty()) {
    if (keep) out.push_back(std::move(whole));
    return;
  }
  if (keep) out.push_back(whole);
  size_t from = 0;
  for (size_t k = 0; k <= cuts.size(); ++k) {
    size_t to = k < cuts.size() ? cuts[k] : run.size();
    // ASCII keeps its byte offsets when lower-cased; other text is lower-cased part by part.
    std::string part =
        ascii ? whole.substr(from, to - from) : lowerCase(run.substr(from, to - from));
    bool last = k == cuts.size();
    if (part.size() >= 3 && !isStopWord(part) && (last || part != whole)) {
      out.push_back(std::move(part));
    }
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

bool isWordCharacter(char32_t cp) {
  return kindOf(static_cast<utf8proc_int32_t>(cp)) != Kind::kOther;
}

bool isStopWord(std::string_view word) {
  if (word.size() > 5) return false;
  const auto& w = stopWords();
  return std::find(w.begin(), w.end(), word) != w.end();
}

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::vector<size_t> cuts;  // of the current run, relative to its start
  constexpr size_t kNone = std::string_view::npos;
  size_t start = kNone;  // start of the current run
  bool ascii = true;
  Kind prev = Kind::kOther;
  size_t prevAt = 0;
  auto endRun = [&](size_t end) {
    if (start == kNone) return;
    addRun(text.substr(start, end - start), ascii, cuts, out);
    start = kNone;
    cuts.clear();
    ascii = true;
  };
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    Kind kind;
    size_t len = 1;
    if (byte < 0x80) {
      kind = kAsciiKinds[byte];
    } else {
      utf8proc_int32_t cp = -1;
      auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i);
      utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
      // A byte that is not part of valid UTF-8 separates runs.
      kind = n > 0 ? kindOf(cp) : Kind::kOther;
      len = n > 0 ? static_cast<size_t>(n) : 1;
    }
    if (kind == Kind::kOther) {
      endRun(i);
    } else {
      if (start == kNone) {
        start = i;
        prev = Kind::kOther;
      } else if (kind == Kind::kUpper && prev == Kind::kLower) {
        cuts.push_back(i - start);  // an upper-case letter after a lower-case one
      } else if (kind == Kind::kLower && prev == Kind::kUpper && prevAt != start &&
                 (cuts.empty() || cuts.back() != prevAt - start)) {
        cuts.push_back(prevAt - start);  // an upper-case letter followed by a lower-case one
      }
      if (len > 1) ascii = false;
      prev = kind;
      prevAt = i;
    }
    i += len;
  }
  endRun(text.size());
  return out;
}

}  // namespace tavrin
