#include "runtime/hardware/hardware.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <utility>

#include "base/text.h"
#include "platform/sysinfo.h"
#include "runtime/hardware/hardware_parse.h"

namespace tavrin {
namespace {

#if defined(__x86_64__)
constexpr const char* kOS = "linux/amd64";
#elif defined(__aarch64__)
constexpr const char* kOS = "linux/arm64";
#elif defined(__i386__)
constexpr const char* kOS = "linux/386";
#else
constexpr const char* kOS = "linux/unknown";
#endif

constexpr int kNvidiaSMILimitSeconds = 8;

struct HardwareCache {
  std::mutex mu;
  // Guarded by mu:
  std::optional<Hardware> record;
};

HardwareCache& hardwareCache() {
  static HardwareCache cache;
  return cache;
}

std::string vendorOfPCI(const std::string& vendorId) {
  if (vendorId == "10de") return "nvidia";
  if (vendorId == "1002") return "amd";
  if (vendorId == "8086") return "intel";
  return "other";
}

// The largest non-integrated adapter of at least `floorMB`; the first of equals.
std::optional<GPU> largestDedicated(const Hardware& h, int64_t floorMB) {
  const GPU* best = nullptr;
  for (const GPU& g : h.gpus) {
    if (g.integrated || g.vram_mb < floorMB) continue;
    if (!best || g.vram_mb > best->vram_mb) best = &g;
  }
  if (!best) return std::nullopt;
  return *best;
}

Hardware probe() {
  Hardware h;
  h.os = kOS;
  h.cores = logicalProcessors();
  MemoryFacts mem = memoryMB();
  h.ram_total_mb = mem.totalMB;
  h.ram_free_mb = mem.availableMB;
  h.cpu = cpuName();
  CoreTopology topo = cpuTopology();
  h.phys_cores = topo.physCores;
  h.p_cores = topo.perfCores;
  if (h.phys_cores <= 0 || h.phys_cores > h.cores) {
    h.phys_cores = 0;
    h.p_cores = 0;
  } else if (h.p_cores <= 0 || h.p_cores > h.phys_cores) {
    h.p_cores = h.phys_cores;
  }

  std::vector<GPU> system = platformGPUs();
  std::vector<GPU> nvidia = nvidiaSMI();
  if (nvidia.empty()) {
    h.gpus = std::move(system);
  } else {
    // nvidia-smi knows the NVIDIA cards better (memory, free memory, driver): its rows replace the
    // system's NVIDIA entries, even when it lists fewer of them.
    h.gpus = std::move(nvidia);
    for (GPU& g : system) {
      if (g.vendor != "nvidia") h.gpus.push_back(std::move(g));
    }
  }
  return h;
}

}  // namespace

void to_json(Json& j, const GPU& g) {
  j = Json::object();
  j["name"] = g.name;
  j["vendor"] = g.vendor;
  j["vram_mb"] = g.vram_mb;
  if (g.free_mb != 0) j["free_mb"] = g.free_mb;
  if (!g.driver.empty()) j["driver"] = g.driver;
  j["integrated"] = g.integrated;
  j["source"] = g.source;
}

void to_json(Json& j, const Hardware& h) {
  j = Json::object();
  j["os"] = h.os;
  j["cpu"] = h.cpu;
  j["cores"] = h.cores;
  j["phys_cores"] = h.phys_cores;
  j["p_cores"] = h.p_cores;
  j["ram_total_mb"] = h.ram_total_mb;
  j["ram_free_mb"] = h.ram_free_mb;
  Json gpus = Json::array();
  for (const GPU& g : h.gpus) gpus.push_back(g);
  j["gpus"] = std::move(gpus);
}

Hardware detectHardware(bool force) {
  HardwareCache& cache = hardwareCache();
  // Held across the whole probe, nvidia-smi included, on purpose: a caller arriving during a probe
  // waits for its result instead of starting a second nvidia-smi run.
  std::lock_guard lock(cache.mu);
  if (cache.record && !force) return *cache.record;
  cache.record = probe();
  return *cache.record;
}

std::optional<GPU> bestGPU(const Hardware& h) { return largestDedicated(h, 3500); }

std::optional<GPU> smallGPU(const Hardware& h) { return largestDedicated(h, 1536); }

std::optional<GPU> integratedGPU(const Hardware& h) {
  for (const GPU& g : h.gpus) {
    if (g.integrated && (g.vendor == "intel" || g.vendor == "amd")) return g;
  }
  return std::nullopt;
}

bool hybridCPU(const Hardware& h) {
  return h.p_cores > 0 && h.phys_cores > 0 && h.p_cores < h.phys_cores;
}

double ramGB(const Hardware& h) { return static_cast<double>(h.ram_total_mb) / 1024.0; }

double vramGB(const Hardware& h) {
  auto g = bestGPU(h);
  return g ? static_cast<double>(g->vram_mb) / 1024.0 : 0.0;
}

double offloadGB(const Hardware& h) {
  auto g = bestGPU(h);
  if (!g) g = smallGPU(h);
  return g ? static_cast<double>(g->vram_mb) / 1024.0 : 0.0;
}

std::vector<GPU> platformGPUs() {
  std::vector<GPU> gpus;
  std::set<std::string> seen;
  for (const DisplayDevice& d : displayDevices()) {
    if (d.name.empty() || d.vendorId.empty()) continue;
    // One device listed under two entries is dropped by its address; identical cards in two slots
    // both stay.
    if (!d.pciAddress.empty() && !seen.insert(d.pciAddress).second) continue;
    GPU g;
    g.name = d.name;
    g.vendor = vendorOfPCI(d.vendorId);
    g.vram_mb = d.memoryBytes >> 20;
    g.driver = d.driverVersion;
    g.integrated = g.vram_mb < 2048;
    // Only Intel's discrete cards have memory of their own, and only a local-memory figure (xe,
    // the out-of-tree i915) says how much. Mainline i915 gives none, not even for an Arc card, so
    // such a card counts as integrated with 0 MB: no figure means no offload size to plan with.
    if (g.vendor == "intel" && !d.localMemory) g.integrated = true;
    g.source = "sysfs";
    gpus.push_back(std::move(g));
  }
  return gpus;
}

std::vector<GPU> nvidiaSMI() {
  CommandOutput out = runHidden(kNvidiaSMILimitSeconds, "nvidia-smi",
                                {"--query-gpu=name,memory.total,memory.free,driver_version",
                                 "--format=csv,noheader,nounits"});
  if (out.error) return {};
  return parseNvidiaSMI(out.output);
}

CommandOutput runHidden(int seconds, const std::string& program,
                        const std::vector<std::string>& args) {
  SpawnOptions opts;
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  return runWithTimeout(opts, seconds);
}

}  // namespace tavrin
