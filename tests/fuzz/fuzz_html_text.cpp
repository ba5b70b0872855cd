// htmlToText and htmlUnescape on arbitrary bytes: no crash, no undefined behaviour, no time
// beyond linear, and a result trimmed of white space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/web/html_text.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  std::string_view page(reinterpret_cast<const char*>(data), size);
  std::string text = tavrin::htmlToText(page);
  if (!text.empty()) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    if (blank(text.front()) || blank(text.back())) std::abort();
  }
  (void)tavrin::htmlUnescape(page, size > 0 && (data[0] & 1));
  return 0;
}
