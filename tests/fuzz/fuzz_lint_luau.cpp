// libFuzzer target: lintLuau, whole and limited.
#include "tests/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tavrin::fuzz::fuzzOne("lint_luau", data, size, tavrin::fuzz::lintLuauFault);
}
