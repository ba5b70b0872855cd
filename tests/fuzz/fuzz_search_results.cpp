// The results page parser on arbitrary bytes: no crash, no undefined behaviour, no time beyond
// linear, never more results than asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/web/search_results.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  std::string_view page(reinterpret_cast<const char*>(data), size);
  if (tavrin::parseSearchResults(page, 8).size() > 8) std::abort();
  (void)tavrin::queryParam(page, "uddg");
  return 0;
}
