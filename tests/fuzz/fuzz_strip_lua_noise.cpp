// libFuzzer target: stripLuaNoise keeps the length and every line break.
#include "tests/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tavrin::fuzz::fuzzOne("strip_lua_noise", data, size, tavrin::fuzz::stripLuaNoiseFault);
}
