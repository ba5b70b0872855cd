// The hardware probe: what this PC can carry (processor, cores, memory, graphics adapters).
// detectHardware probes once and caches the record; a forced call probes again. The derived values
// (bestGPU, ramGB, offloadGB, ...) are pure functions of a record. runHidden runs a short helper
// program with a time limit.
// Thread-safe: detectHardware serialises probes under the cache mutex; the rest are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/run_with_timeout.h"

namespace tavrin {

// One graphics adapter.
struct GPU {
  std::string name;
  std::string vendor;       // "nvidia", "amd", "intel" or "other"
  int64_t vram_mb = 0;      // adapter memory in MiB
  int64_t free_mb = 0;      // free adapter memory in MiB where the source reports it
  std::string driver;       // driver version text
  bool integrated = false;  // shares system memory
  std::string source;       // "sysfs", "nvidia-smi" or "engine:<backend>"

  bool operator==(const GPU&) const = default;
};

// The probe's record; passed by value.
struct Hardware {
  std::string os;            // "linux/amd64" (the architecture of this build)
  std::string cpu;           // processor name; empty when unreadable
  int cores = 0;             // logical processors this process may use
  int phys_cores = 0;        // physical cores; 0 when unknown
  int p_cores = 0;           // performance cores (phys_cores when not hybrid); 0 when unknown
  int64_t ram_total_mb = 0;  // physical memory in MiB
  int64_t ram_free_mb = 0;   // available memory in MiB at probe time
  std::vector<GPU> gpus;     // system adapters, NVIDIA ones from nvidia-smi first when it runs
};

// JSON forms with the record's member names; GPU leaves out free_mb when 0 and driver when empty.
void to_json(Json& j, const GPU& g);
void to_json(Json& j, const Hardware& h);

// The cached record, probing first when nothing is cached or `force` is set. Never fails: sources
// that cannot be read give zeros or no adapters. The cache mutex is held for the whole probe (up to
// the 8-second nvidia-smi limit), so concurrent callers wait and then get the fresh record.
Hardware detectHardware(bool force);

// The dedicated graphics card: not integrated, at least 3500 MiB, the most memory, the first of
// equals. Nothing when there is none.
std::optional<GPU> bestGPU(const Hardware& h);
// As bestGPU with a floor of 1536 MiB.
std::optional<GPU> smallGPU(const Hardware& h);
// The first integrated adapter whose vendor is "intel" or "amd".
std::optional<GPU> integratedGPU(const Hardware& h);
// True when 0 < p_cores < phys_cores.
bool hybridCPU(const Hardware& h);
// ram_total_mb / 1024.
double ramGB(const Hardware& h);
// bestGPU's memory in GiB, 0 without one.
double vramGB(const Hardware& h);
// bestGPU's memory in GiB, else smallGPU's, else 0.
double offloadGB(const Hardware& h);

// The system's display adapters, in card order, with source "sysfs": vendor from the PCI vendor id;
// integrated below 2048 MiB, and an Intel adapter also unless it has local memory or an Arc A/B
// name; an entry whose PCI address was already listed is dropped (identical cards in two slots
// both stay).
std::vector<GPU> platformGPUs();

// The NVIDIA adapters nvidia-smi reports; empty when it is missing, fails or takes over 8 seconds.
std::vector<GPU> nvidiaSMI();

// Runs `program` with `args` hidden (no terminal, no input) and returns its standard output and
// error together with the run's error, as runWithTimeout with `seconds` as the limit.
CommandOutput runHidden(int seconds, const std::string& program,
                        const std::vector<std::string>& args);

}  // namespace tavrin
