// libFuzzer target: lintLuau, whole and limited.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string fault = tavrin::fuzz::lintLuauFault(text);
  if (!fault.empty()) {
    std::fprintf(stderr, "lint_luau: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
