// libFuzzer target for the word splitter, which reads every user message (recipes, lessons) and
// every documentation query. Compares tokens with a plain character-by-character version of the
// same rules, and checks what must hold for any input: terms are valid UTF-8, already lower-cased,
// at least 2 bytes and never stop words. Built by scripts/fuzz (tests/fuzz/CMakeLists.txt).
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode_text.h"
#include "tests/fuzz/fuzz_input.h"
#include "tools/docs/tokens.h"

namespace {

struct Char {
  size_t at, len;
  utf8proc_category_t cat;
};

bool isLetterOrDigit(utf8proc_category_t c) {
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO || c == UTF8PROC_CATEGORY_ND;
}

void referenceRun(std::string_view text, const std::vector<Char>& run,
                  std::vector<std::string>& out) {
  size_t begin = run.front().at;
  size_t end = run.back().at + run.back().len;
  std::string whole = tavrin::lowerCase(text.substr(begin, end - begin));
  if (whole.size() > 1 && !tavrin::isStopWord(whole)) out.push_back(whole);
  std::vector<size_t> cuts;
  for (size_t i = 1; i < run.size(); ++i) {
    if (run[i].cat != UTF8PROC_CATEGORY_LU) continue;
    bool afterLower = run[i - 1].cat == UTF8PROC_CATEGORY_LL;
    bool beforeLower = i + 1 < run.size() && run[i + 1].cat == UTF8PROC_CATEGORY_LL;
    if (afterLower || beforeLower) cuts.push_back(run[i].at);
  }
  if (cuts.empty()) return;
  size_t from = begin;
  for (size_t k = 0; k <= cuts.size(); ++k) {
    size_t to = k < cuts.size() ? cuts[k] : end;
    std::string part = tavrin::lowerCase(text.substr(from, to - from));
    bool last = k == cuts.size();
    if (part.size() >= 3 && !tavrin::isStopWord(part) && (last || part != whole)) {
      out.push_back(part);
    }
    from = to;
  }
}

std::vector<std::string> referenceTokens(std::string_view text) {
  std::vector<std::string> out;
  std::vector<Char> run;
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = -1;
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i);
    utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    utf8proc_category_t cat = n > 0 ? utf8proc_category(cp) : UTF8PROC_CATEGORY_CN;
    if (isLetterOrDigit(cat)) {
      run.push_back({i, len, cat});
    } else if (!run.empty()) {
      referenceRun(text, run, out);
      run.clear();
    }
    i += len;
  }
  if (!run.empty()) referenceRun(text, run, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto terms = tavrin::tokens(text);
  if (terms != referenceTokens(text)) std::abort();
  for (const std::string& t : terms) {
    if (t.size() < 2) std::abort();
    if (tavrin::isStopWord(t)) std::abort();
    if (tavrin::toValidUTF8(t) != t) std::abort();
    if (tavrin::lowerCase(t) != t) std::abort();
  }
  return 0;
}
