// runCaptured: a one-shot command run with a time limit, its output collected and capped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace tavrin {

struct CapturedRun {
  std::string output;                // standard output (and error), in arrival order, capped
  std::optional<Error> startError;   // set when the program could not be started
  std::optional<ExitStatus> status;  // set when the program ended by itself
  bool timedOut = false;             // the limit passed; the group was killed
  bool canceled = false;             // the context ended first; the group was killed
  uint64_t outputBytes = 0;          // every byte read, also those the cap left out
};

// The output runCaptured keeps by default: far more than a help text or a device listing.
inline constexpr size_t kCapturedOutputMax = 1 << 20;

// Runs a one-shot command with its output on a pipe: standard error joins standard output unless
// `opts.mergeOutput` is false (then it is discarded). The child dies with the program, as with
// `killWithParent`. At `limit` the whole process group is killed. Returns as soon as the child has
// ended, even when a grandchild still holds the output pipe open or keeps writing to it (what the
// child left buffered is kept). Output beyond `maxOutput` bytes keeps its first and last halves,
// joined by "\n…[truncated N chars]\n" naming the bytes left out.
CapturedRun runCaptured(SpawnOptions opts, std::chrono::milliseconds limit,
                        size_t maxOutput = kCapturedOutputMax);

struct CaptureRules {
  std::chrono::milliseconds limit{0};
  size_t maxOutput = kCapturedOutputMax;
  // The run also ends, its group killed and `canceled` set, once this context ends.
  Context ctx;
  // Once the child has ended, kills what it left running in its process group (background jobs
  // of a shell), so nothing the command started outlives the run.
  bool killGroupAfterExit = false;
};

// runCaptured with the rules above. Ending by the limit wins over ending by the context when both
// have passed.
CapturedRun runCaptured(SpawnOptions opts, const CaptureRules& rules);

}  // namespace tavrin
