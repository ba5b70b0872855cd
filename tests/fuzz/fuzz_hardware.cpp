// The hardware probe's readers of system text on any bytes: proc/meminfo, proc/cpuinfo,
// proc/self/status, the processor and display device files under sys and pci.ids (in a fixture
// root), the output of nvidia-smi and the model server's device list. The parts of the input,
// split at "\0\1", are the files in that order. What must hold: nothing crashes or takes more than
// linear time; figures are never negative.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sysinfo.h"
#include "runtime/hardware/hardware_parse.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using tavrin::fuzz::require;

namespace {

constexpr const char* kFiles[] = {
    "proc/meminfo",
    "proc/cpuinfo",
    "proc/self/status",
    "sys/devices/system/cpu/cpu0/topology/core_id",
    "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq",
    "sys/devices/cpu_core/cpus",
    "sys/class/drm/card0/device/vendor",
    "sys/class/drm/card0/device/device",
    "sys/class/drm/card0/device/uevent",
    "sys/class/drm/card0/device/mem_info_vram_total",
    "usr/share/misc/pci.ids",
    "sys/module/amdgpu/version",
};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void checkGPUs(const std::vector<tavrin::GPU>& gpus) {
  for (const auto& g : gpus) require(g.vram_mb >= 0 && g.free_mb >= 0, "negative adapter memory");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  static tavrin::TempDir tmp;
  const fs::path root = tmp.path();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) fs::remove_all(e.path(), ec);
  const auto part = tavrin::fuzz::parts(std::string_view(reinterpret_cast<const char*>(data), size),
                                        std::string_view("\0\1", 2));
  for (size_t i = 0; i < kFileCount && i < part.size(); ++i) put(root / kFiles[i], part[i]);
  put(root / "sys/devices/system/cpu/cpu0/topology/physical_package_id", "0\n");
  fs::create_directories(root / "sys/module/amdgpu", ec);
  fs::create_symlink("../../../../module/amdgpu", root / "sys/class/drm/card0/device/driver", ec);
  tavrin::setSystemRootForTest(root.string());
  const tavrin::MemoryFacts mem = tavrin::memoryMB();
  require(mem.totalMB >= 0 && mem.availableMB >= 0, "negative memory");
  require(tavrin::logicalProcessors() >= 0, "negative processors");
  (void)tavrin::cpuName();
  const tavrin::CoreTopology topo = tavrin::cpuTopology();
  require(topo.perfCores >= 0 && topo.perfCores <= topo.physCores, "more fast cores than cores");
  for (const auto& d : tavrin::displayDevices()) require(d.memoryBytes >= 0, "negative card memory");
  tavrin::setSystemRootForTest("");

  const std::string_view smi = part.size() > kFileCount ? part[kFileCount] : std::string_view();
  checkGPUs(tavrin::parseNvidiaSMI(smi));
  (void)tavrin::nvidiaDriverMajor(smi);
  (void)tavrin::vendorOf(smi);
  const std::string_view devices = part.size() > kFileCount + 1 ? part[kFileCount + 1] : std::string_view();
  checkGPUs(tavrin::parseEngineDevices(devices));
  return 0;
}
