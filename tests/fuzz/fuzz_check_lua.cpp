// libFuzzer target: checkLua.
#include "tests/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tavrin::fuzz::fuzzOne("check_lua", data, size, tavrin::fuzz::checkLuaFault);
}
