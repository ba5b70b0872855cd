// libFuzzer target: checkHTML with an empty folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_checks.h"
#include "tests/support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // One empty folder for the whole run, so every local link is looked up and missing.
  static const tavrin::TempDir folder;
  const std::string fault = tavrin::fuzz::checkHTMLFault(text, folder.path());
  if (!fault.empty()) {
    std::fprintf(stderr, "check_html: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
