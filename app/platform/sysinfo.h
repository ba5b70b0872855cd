// System facts of the running Linux machine for the hardware probe: memory, processor name, core
// topology, usable logical processors and display devices; and the CPU time the machine and a
// process have used, from which automatic tuning tells how busy the PC is. Everything is read below
// one root folder ("/" normally; tests point it at a fixture tree with setSystemRootForTest). The
// probe's calls never fail (a source that cannot be read gives zeros or nothing); the CPU time
// readers return an error instead, since a zero there would read as an idle machine.
// Thread-safe, except setSystemRootForTest, which tests call while no probe runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// CPU time the whole machine has used since boot, in the kernel's clock ticks (USER_HZ).
struct CpuTimes {
  int64_t busy = 0;    // user, nice, system, irq, softirq and steal (guest time is inside user)
  int64_t total = 0;   // busy plus idle and iowait
  int processors = 0;  // the per-processor "cpuN" lines: the logical processors the kernel counts
};

// The CpuTimes of proc/stat text: its "cpu" line (at least the four oldest fields: user, nice,
// system, idle) and the number of "cpuN" lines. Errors (kInvalidArgument): "no cpu line in
// proc/stat", "malformed cpu line in proc/stat" (a field that is no number, or too few),
// "no processor lines in proc/stat".
[[nodiscard]] Result<CpuTimes> parseCpuTimes(std::string_view stat);

// parseCpuTimes of proc/stat below the root. Errors: kIO "reading proc/stat" when it cannot be
// read; parseCpuTimes's.
[[nodiscard]] Result<CpuTimes> readCpuTimes();

// The CPU time (user + system) process `pid` has used, in the clock ticks of CpuTimes, from
// proc/<pid>/stat below the root. Errors: kNotFound "no process <pid>" when the file cannot be
// read (the process has ended); kInvalidArgument "malformed proc/<pid>/stat".
[[nodiscard]] Result<int64_t> processCpuTicks(int pid);

// Reads everything below `root` instead of "/"; an empty text restores "/".
void setSystemRootForTest(const std::string& root);

// The processor architecture this program runs on, as `uname -m` names it: "x86_64", "aarch64",
// or another name. It is the one the program was built for, so programs downloaded for it run
// beside it.
std::string processorArch();
// Makes processorArch answer `arch`; an empty text restores the program's own.
void setProcessorArchForTest(const std::string& arch);

}  // namespace tavrin
