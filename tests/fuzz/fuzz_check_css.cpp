// libFuzzer target: checkCSS (the first byte is the line offset).
#include "tests/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tavrin::fuzz::fuzzOne("check_css", data, size, tavrin::fuzz::checkCSSFault);
}
