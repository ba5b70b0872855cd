// libFuzzer target: checkHTML with an empty folder.
#include "tests/fuzz/fuzz_checks.h"
#include "tests/support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One empty folder for the whole run, so every local link is looked up and missing.
  static const tavrin::TempDir folder;
  return tavrin::fuzz::fuzzOne("check_html", data, size, [](std::string_view text) {
    return tavrin::fuzz::checkHTMLFault(text, folder.path());
  });
}
