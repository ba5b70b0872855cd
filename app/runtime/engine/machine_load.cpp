#include "runtime/engine/machine_load.h"

#include <algorithm>

#include "base/guarded.h"

namespace tavrin {
namespace {

Guarded<std::optional<MachineLoad>>& loadForTest() {
  static auto* slot = new Guarded<std::optional<MachineLoad>>();
  return *slot;
}

}  // namespace

MachineLoad loadBetween(const CpuTimes& before, const CpuTimes& after, int64_t serverTicks) {
  MachineLoad load{.processors = after.processors};
  const int64_t total = after.total - before.total;
  const int64_t busy = after.busy - before.busy - std::max<int64_t>(serverTicks, 0);
  if (total <= 0 || busy <= 0) return load;
  // The ticks of every processor add up in `total`: the busy share of them, in processors.
  load.busy = std::min(1.0, static_cast<double>(busy) / static_cast<double>(total)) *
              after.processors;
  return load;
}

Result<MachineLoad> sampleMachineLoad(const Context& ctx, std::chrono::milliseconds window,
                                      int serverPid) {
  if (auto given = loadForTest().get()) return *given;
  auto before = readCpuTimes();
  if (!before) return fail(before.error());
  int64_t serverBefore = 0;
  if (serverPid != 0) {
    auto ticks = processCpuTicks(serverPid);
    if (!ticks) return fail(ticks.error());
    serverBefore = *ticks;
  }
  if (!sleepFor(ctx, window)) return fail(ctx.err().value_or(Error::canceled()));
  auto after = readCpuTimes();
  if (!after) return fail(after.error());
  int64_t serverTicks = 0;
  if (serverPid != 0) {
    auto ticks = processCpuTicks(serverPid);
    if (!ticks) return fail(ticks.error());
    serverTicks = *ticks - serverBefore;
  }
  return loadBetween(*before, *after, serverTicks);
}

void setMachineLoadForTest(std::optional<MachineLoad> load) { loadForTest().set(load); }

}  // namespace tavrin
