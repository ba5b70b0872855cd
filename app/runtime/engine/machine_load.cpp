/*
 * Measures CPU use by work other than the model server: it takes two readings around a cancellable
 * sleep, and loadBetween turns their differences into processors. A failed reading ends the sample
 * with its error. A load set for tests is returned before anything is read.
 */
#include "runtime/engine/machine_load.h"

#include <algorithm>

#include "base/guarded.h"

namespace tavrin {
namespace {

// Never deleted, so it stays usable while other statics are destroyed at exit.
Guarded<std::optional<MachineLoad>>& loadForTest() {
  static auto* slot = new Guarded<std::optional<MachineLoad>>();
  return *slot;
}

// The machine's CPU time and the server's (0 without a server) at one moment.
struct Reading {
  CpuTimes machine;
  int64_t server = 0;
};

Result<Reading> readNow(int serverPid) {
  auto machine = readCpuTimes();
  if (!machine) return fail(machine.error());
  Reading r{.machine = *machine};
  if (serverPid != 0) {
    auto ticks = processCpuTicks(serverPid);
    if (!ticks) return fail(ticks.error());
    r.server = *ticks;
  }
  return r;
}

}  // namespace

MachineLoad loadBetween(const CpuTimes& before, const CpuTimes& after, int64_t serverTicks) {
  MachineLoad load{.processors = after.processors};
  const int64_t total = after.total - before.total;
  // Negative serverTicks count as 0, so they cannot inflate the rest. Example: 400 busy of 1600
  // total, less 300 for the server, leaves 100, which is 0.5 of 8 processors.
  const int64_t busy = after.busy - before.busy - std::max<int64_t>(serverTicks, 0);
  if (total <= 0 || busy <= 0) return load;
  // The ticks of every processor add up in `total`: the busy share of them, in processors.
  load.busy =
      std::min(1.0, static_cast<double>(busy) / static_cast<double>(total)) * after.processors;
  return load;
}

Result<MachineLoad> sampleMachineLoad(const Context& ctx, std::chrono::milliseconds window,
                                      int serverPid) {
  if (auto given = loadForTest().get()) return *given;
  auto before = readNow(serverPid);
  if (!before) return fail(before.error());
  // The fallback covers a sleep cut short while the context reports no error.
  if (!sleepFor(ctx, window)) return fail(ctx.err().value_or(Error::canceled()));
  auto after = readNow(serverPid);
  if (!after) return fail(after.error());
  return loadBetween(before->machine, after->machine, after->server - before->server);
}

void setMachineLoadForTest(std::optional<MachineLoad> load) { loadForTest().set(load); }

}  // namespace tavrin
