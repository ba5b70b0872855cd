// runWithTimeout: runs a short external command with a time limit and returns its standard output
// and error in arrival order, capped. Used for device listings, hardware queries and help texts.
// Thread-safe; blocks only its caller.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/run_captured.h"

namespace tavrin {

struct CommandOutput {
  std::string output;          // what was collected, also on failure or time-out
  std::optional<Error> error;  // start error, "exit status N", or "timed out after %ds"
  int exitCode = -1;           // the exit code when the command ended by itself
};

// Runs `cmd` (its output mode is replaced by a pipe; standard error joins it unless
// `cmd.mergeOutput` is false). The command dies with the program. At the limit the command's whole
// process group is killed and the error is "timed out after <seconds>s" (kDeadlineExceeded).
// Returns when the command ends even if a grandchild keeps the output pipe open. Output past
// kCapturedOutputMax bytes keeps its head and tail around a "…[truncated N chars]" line.
CommandOutput runWithTimeout(const SpawnOptions& cmd, int seconds);

}  // namespace tavrin
