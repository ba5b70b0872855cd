// libFuzzer target: stripLuaNoise keeps the length and every line break.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string fault = tavrin::fuzz::stripLuaNoiseFault(text);
  if (!fault.empty()) {
    std::fprintf(stderr, "strip_lua_noise: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
