/*
 * Reduces a captured run to one output, error and exit code, where the first cause that applies
 * wins: start failure, then time-out, then exit status.
 */
#include "platform/run_with_timeout.h"

#include <fmt/format.h>

namespace tavrin {

CommandOutput runWithTimeout(const SpawnOptions& cmd, int seconds) {
  CapturedRun r = runCaptured(cmd, std::chrono::seconds(seconds));
  CommandOutput out;
  out.output = std::move(r.output);
  if (r.startError) {
    out.error = r.startError;
  } else if (r.timedOut) {
    out.error = Error(ErrorCode::kDeadlineExceeded, fmt::format("timed out after {}s", seconds));
  } else if (r.status) {
    // Death by a signal leaves exitCode at -1.
    if (r.status->signal == 0) out.exitCode = r.status->code;
    if (!r.status->ok()) out.error = Error(ErrorCode::kUnknown, r.status->describe());
  }
  return out;
}

}  // namespace tavrin
