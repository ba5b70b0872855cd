// libFuzzer target for the word splitter, which reads every user message (recipes, lessons) and
// every documentation query. Checks what must hold for any input: terms are non-empty valid UTF-8,
// already lower-cased, at least 2 bytes, never stop words, and no more than the input allows.
// Build with clang: cmake -DTAVRIN_FUZZ=ON (see CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode_text.h"
#include "tools/tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto terms = tavrin::tokens(text);
  // Each run gives its whole and at most one part per character.
  if (terms.size() > 2 * size + 1) std::abort();
  for (const std::string& t : terms) {
    if (t.size() < 2) std::abort();
    if (tavrin::isStopWord(t)) std::abort();
    if (tavrin::toValidUTF8(t) != t) std::abort();
    if (tavrin::lowerCase(t) != t) std::abort();
  }
  return 0;
}
