// How busy the PC is with work other than the model server, for automatic tuning: the machine's
// non-idle CPU time over a short window, less the time the model server used meanwhile (its own
// prompt reading right after a start is not other work).
//
//   auto load = sampleMachineLoad(ctx, std::chrono::seconds(2), chatEngine().pid());
//   if (load && load->busy >= 1.0) ...  // at least one processor's worth of other work
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "platform/sysinfo.h"

namespace tavrin {

struct MachineLoad {
  double busy = 0;     // logical processors' worth of CPU time other work used, on average
  int processors = 0;  // logical processors the kernel counts
};

// The load between two readings of the machine's CPU time, less `serverTicks` the model server used
// between them. busy stays within 0 and the processors of `after`; it is 0 when no time passed
// between the readings (or the counters went back).
MachineLoad loadBetween(const CpuTimes& before, const CpuTimes& after, int64_t serverTicks);

// Reads the machine's CPU time (and that of process `serverPid`, unless it is 0), waits `window`,
// reads again and gives loadBetween of the two. Errors: those of the readers (also when the server
// process ended during the window), or the context's error when `ctx` ends first.
[[nodiscard]] Result<MachineLoad> sampleMachineLoad(const Context& ctx,
                                                    std::chrono::milliseconds window,
                                                    int serverPid);

// Tests: sampleMachineLoad answers `load` at once without reading anything (nullopt: it measures).
void setMachineLoadForTest(std::optional<MachineLoad> load);

}  // namespace tavrin
