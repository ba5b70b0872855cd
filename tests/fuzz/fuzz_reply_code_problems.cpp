// libFuzzer target: replyCodeProblems.
#include "tests/fuzz/fuzz_checks.h"

// Passes fuzzOne's result straight to libFuzzer, where -1 would keep the input out of the corpus.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tavrin::fuzz::fuzzOne("reply_code_problems", data, size,
                               tavrin::fuzz::replyCodeProblemsFault);
}
