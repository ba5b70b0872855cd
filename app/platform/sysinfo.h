// System facts of the running Linux machine for the hardware probe: memory, processor name, core
// topology, usable logical processors and display devices. Everything is read below one root folder
// ("/" normally; tests point it at a fixture tree with setSystemRootForTest). No call fails: a
// source that cannot be read gives zeros or nothing.
// Thread-safe, except setSystemRootForTest, which tests call while no probe runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

struct MemoryFacts {
  int64_t totalMB = 0;      // MemTotal in MiB
  int64_t availableMB = 0;  // MemAvailable in MiB (MemFree on kernels without it)
};

// Total and available physical memory from proc/meminfo; both 0 when the total is unreadable.
MemoryFacts memoryMB();

// The logical processors this process may run on: the affinity mask for the real root; below a
// fixture root, the Cpus_allowed_list of proc/self/status. 0 when unknown.
int logicalProcessors();

// The processor's "model name" from proc/cpuinfo, blanks trimmed; empty when unreadable.
std::string cpuName();

struct CoreTopology {
  int physCores = 0;  // distinct (package, core) pairs over sys/devices/system/cpu/cpuN
  int perfCores = 0;  // cores of the fastest class; equal to physCores with one class
};

// Physical and performance cores. When the kernel gives core types (sys/devices/cpu_core or
// cpu_atom exists), the cores with a processor in cpu_core/cpus are the performance ones. Else,
// when every core has a cpufreq/cpuinfo_max_freq, the cores within 10 % of the highest are. Both 0
// when no processor has readable topology.
CoreTopology cpuTopology();

// One display device from sys/class/drm/cardN/device.
struct DisplayDevice {
  std::string vendorId;  // lower-case hex without "0x" ("10de"); empty when the file is missing
  std::string deviceId;  // likewise ("2684")
  // "<vendor> <device>" from pci.ids, else "PCI device 10de:2684"; empty without a vendor id.
  std::string name;
  // PCI address ("0000:03:00.0") from the device's uevent, else the folder its link names; empty
  // when neither is there. Two identical cards differ here.
  std::string pciAddress;
  // Memory of the card's own: amdgpu's mem_info_vram_total, xe's tile*/physical_vram_size_bytes
  // (summed), or lmem_total_bytes of Intel's out-of-tree i915; 0 when the driver gives none
  // (mainline i915 tells it only through its query ioctl).
  int64_t memoryBytes = 0;
  // True when memoryBytes came from an Intel local-memory figure, which only discrete cards have.
  bool localMemory = false;
  std::string driverVersion;  // sys/module/<driver>/version; empty when the driver has none
};

// The display devices card0, card1, ... in number order (connector entries such as card0-HDMI-A-1
// are not devices and are left out). Names come from usr/share/misc/pci.ids or
// usr/share/hwdata/pci.ids when present.
std::vector<DisplayDevice> displayDevices();

// Reads everything below `root` instead of "/"; an empty text restores "/".
void setSystemRootForTest(const std::string& root);

// The processor architecture this program runs on, as `uname -m` names it: "x86_64", "aarch64",
// or another name. It is the one the program was built for, so programs downloaded for it run
// beside it.
std::string processorArch();
// Makes processorArch answer `arch`; an empty text restores the program's own.
void setProcessorArchForTest(const std::string& arch);

}  // namespace tavrin
