// The probe against fixture trees of real machines' /proc and /sys, with a fake nvidia-smi on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "platform/sysinfo.h"
#include "runtime/catalog/catalog.h"
#include "runtime/engine/profiles.h"
#include "runtime/hardware/hardware.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kTestData = fs::path(__FILE__).parent_path() / "testdata";

fs::path makeTempDir() {
  std::random_device rd;
  for (;;) {
    fs::path p = fs::temp_directory_path() / ("tavrin-hw-" + std::to_string(rd()));
    if (fs::create_directory(p)) return p;
  }
}

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class HardwareProbe : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ = makeTempDir();
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "bin");
    setenv("TAVRIN_HOME", (tmp_ / "home").c_str(), 1);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    // Only our fake tools and the basic system ones: never a real nvidia-smi.
    setenv("PATH", ((tmp_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    setSystemRootForTest("");
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("TAVRIN_HOME");
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  void fakeNvidiaSMI(const std::string& body) {
    fs::path p = tmp_ / "bin" / "nvidia-smi";
    writeFile(p, "#!/bin/sh\necho \"$@\" >> '" + (tmp_ / "nvidia-args").string() + "'\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string nvidiaArgs() {
    std::ifstream in(tmp_ / "nvidia-args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Hardware probeTree(const fs::path& root) {
    setSystemRootForTest(root.string());
    return detectHardware(true);
  }

  fs::path tmp_;
  std::string oldPath_;
};

TEST_F(HardwareProbe, IntelHybridLaptopWithIntegratedGraphics) {
  Hardware h = probeTree(kTestData / "intel_hybrid");
  EXPECT_EQ(h.os, "linux/amd64");
  EXPECT_EQ(h.cpu, "13th Gen Intel(R) Core(TM) i7-13700H");
  EXPECT_EQ(h.cores, 20);
  // 6 two-thread performance cores and 8 efficiency cores. The performance cores' own maximum
  // frequencies differ (two favoured cores); the kernel's cpu_core list decides, not frequency.
  EXPECT_EQ(h.phys_cores, 14);
  EXPECT_EQ(h.p_cores, 6);
  EXPECT_TRUE(hybridCPU(h));
  EXPECT_EQ(h.ram_total_mb, 31799);
  EXPECT_EQ(h.ram_free_mb, 20000);
  // card0 (a framebuffer without a PCI vendor) is not an adapter; the connector entry is skipped.
  ASSERT_EQ(h.gpus.size(), 1u);
  EXPECT_EQ(h.gpus[0], (GPU{.name = "Intel Corporation Raptor Lake-P [Iris Xe Graphics]",
                            .vendor = "intel",
                            .vram_mb = 0,
                            .integrated = true,
                            .source = "sysfs"}));
  EXPECT_FALSE(bestGPU(h));
  ASSERT_TRUE(integratedGPU(h));
  EXPECT_EQ(recommend(h).id, "swift");
  // Cached: a plain call returns the same record without probing again.
  setSystemRootForTest((tmp_ / "empty").string());
  EXPECT_EQ(detectHardware(false).cpu, h.cpu);
}

TEST_F(HardwareProbe, AMDCardWithMemoryAndNvidiaCardsWithoutTheTool) {
  Hardware h = probeTree(kTestData / "amd_desktop");
  EXPECT_EQ(h.cpu, "AMD Ryzen 7 7700X 8-Core Processor");
  EXPECT_EQ(h.cores, 16);
  EXPECT_EQ(h.phys_cores, 8);
  EXPECT_EQ(h.p_cores, 8);
  EXPECT_FALSE(hybridCPU(h));
  EXPECT_EQ(h.ram_total_mb, 64000);
  EXPECT_EQ(h.ram_free_mb, 29296);  // no MemAvailable: MemFree
  // card3 is a second card of card0's kind in another slot: both are listed. NVIDIA cards keep the
  // system's (missing) memory and so count as integrated.
  ASSERT_EQ(h.gpus.size(), 4u);
  EXPECT_EQ(h.gpus[0], (GPU{.name = "Advanced Micro Devices, Inc. [AMD/ATI] Navi 33 "
                                    "[Radeon RX 7700S/7600S]",
                            .vendor = "amd",
                            .vram_mb = 8176,
                            .integrated = false,
                            .source = "sysfs"}));
  EXPECT_EQ(h.gpus[1], (GPU{.name = "NVIDIA Corporation AD102 [GeForce RTX 4090]",
                            .vendor = "nvidia",
                            .vram_mb = 0,
                            .driver = "550.54.14",
                            .integrated = true,
                            .source = "sysfs"}));
  EXPECT_EQ(h.gpus[2].name, "NVIDIA Corporation GA106 [GeForce RTX 3060 Lite Hash Rate]");
  EXPECT_EQ(h.gpus[3], h.gpus[0]);
  ASSERT_TRUE(bestGPU(h));
  EXPECT_EQ(bestGPU(h)->vendor, "amd");
  EXPECT_EQ(recommend(h).id, "swift");
}

TEST_F(HardwareProbe, NvidiaSMIRowsReplaceSystemNvidiaEntries) {
  fakeNvidiaSMI("printf 'NVIDIA GeForce RTX 4090, 24564, 23000, 550.54.14\\nshort, line\\n'\n");
  Hardware h = probeTree(kTestData / "amd_desktop");
  EXPECT_EQ(nvidiaArgs(),
            "--query-gpu=name,memory.total,memory.free,driver_version "
            "--format=csv,noheader,nounits\n");
  // One tool row although the system lists two NVIDIA cards: both system entries are gone.
  ASSERT_EQ(h.gpus.size(), 3u);
  EXPECT_EQ(h.gpus[0], (GPU{.name = "NVIDIA GeForce RTX 4090",
                            .vendor = "nvidia",
                            .vram_mb = 24564,
                            .free_mb = 23000,
                            .driver = "550.54.14",
                            .integrated = false,
                            .source = "nvidia-smi"}));
  EXPECT_EQ(h.gpus[1].vendor, "amd");
  EXPECT_EQ(h.gpus[2].vendor, "amd");
  EXPECT_EQ(bestGPU(h)->name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(recommend(h).id, "max");
}

TEST_F(HardwareProbe, FailingNvidiaSMIGivesNoRows) {
  fakeNvidiaSMI("echo 'NVIDIA GeForce RTX 4090, 24564, 23000, 550.54.14'\nexit 9\n");
  Hardware h = probeTree(kTestData / "amd_desktop");
  ASSERT_EQ(h.gpus.size(), 4u);
  for (const GPU& g : h.gpus) EXPECT_EQ(g.source, "sysfs");
}

TEST_F(HardwareProbe, HangingNvidiaSMIIsCutAtItsLimit) {
  fakeNvidiaSMI("echo 'NVIDIA GeForce RTX 4090, 24564, 23000, 550.54.14'\nsleep 60\n");
  auto start = Clock::now();
  Hardware h = probeTree(kTestData / "amd_desktop");
  auto took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(9));
  EXPECT_GE(took, std::chrono::seconds(7));
  ASSERT_EQ(h.gpus.size(), 4u);
  for (const GPU& g : h.gpus) EXPECT_EQ(g.source, "sysfs");
}

TEST_F(HardwareProbe, ConcurrentCallerWaitsForTheRunningProbe) {
  fakeNvidiaSMI("sleep 1\necho 'NVIDIA GeForce RTX 3060, 12288, 11000, 550.54.14'\n");
  setSystemRootForTest((kTestData / "amd_desktop").string());
  Hardware forced;
  std::thread first([&] { forced = detectHardware(true); });
  // Ask once the first probe is inside its nvidia-smi run (the fake records its arguments first).
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!fs::exists(tmp_ / "nvidia-args") && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Hardware second = detectHardware(false);
  first.join();
  ASSERT_FALSE(second.gpus.empty());
  EXPECT_EQ(second.gpus[0].name, "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(forced.gpus, second.gpus);
  // One nvidia-smi run served both callers.
  std::string args = nvidiaArgs();
  EXPECT_EQ(std::count(args.begin(), args.end(), '\n'), 1);
}

TEST_F(HardwareProbe, EmptyTreeGivesZerosAndTheZeroMemoryRecommendation) {
  fs::create_directories(tmp_ / "empty");
  Hardware h = probeTree(tmp_ / "empty");
  EXPECT_EQ(h.os, "linux/amd64");
  EXPECT_EQ(h.cpu, "");
  EXPECT_EQ(h.cores, 0);
  EXPECT_EQ(h.phys_cores, 0);
  EXPECT_EQ(h.p_cores, 0);
  EXPECT_EQ(h.ram_total_mb, 0);
  EXPECT_EQ(h.ram_free_mb, 0);
  EXPECT_TRUE(h.gpus.empty());
  EXPECT_EQ(recommend(h).id, "spark");
}

// A small machine written on the fly: `threads` logical processors per core (core i has processors
// i, i + cores, ...), each with its core's maximum frequency (0: no cpufreq file), and the
// allowed-processor list.
void writeCPUs(const fs::path& root, const std::vector<int64_t>& freqs, const std::string& allowed,
               int threads = 1) {
  const size_t cores = freqs.size();
  for (size_t i = 0; i < cores * static_cast<size_t>(threads); ++i) {
    fs::path d = root / "sys/devices/system/cpu" / ("cpu" + std::to_string(i));
    int64_t freq = freqs[i % cores];
    writeFile(d / "topology/physical_package_id", "0\n");
    writeFile(d / "topology/core_id", std::to_string(i % cores) + "\n");
    if (freq > 0) writeFile(d / "cpufreq/cpuinfo_max_freq", std::to_string(freq) + "\n");
  }
  writeFile(root / "proc/self/status", "Name:\tx\nCpus_allowed_list:\t" + allowed + "\n");
}

TEST_F(HardwareProbe, CoreCountsFromTopology) {
  struct Case {
    const char* name;
    std::vector<int64_t> freqs;
    std::string allowed;
    std::string perfList;  // sys/devices/cpu_core/cpus; empty: none
    int cores, phys, perf;
    std::string atomList = "<none>";  // sys/devices/cpu_atom/cpus
  } cases[] = {
      {"frequency classes", {24, 24, 18, 18, 18, 18}, "0-5", "", 6, 6, 2},
      {"one frequency", {30, 30, 30, 30}, "0-3", "", 4, 4, 4},
      {"a core without cpufreq", {24, 18, 0, 18}, "0-3", "", 4, 4, 4},
      {"cpu_core lists every core", {30, 30, 20, 20}, "0-3", "0-3", 4, 4, 4},
      {"more cores than allowed processors", {24, 24, 18, 18}, "0,2", "", 2, 0, 0},
      {"malformed allowed list", {30, 30}, "0-x", "", 0, 0, 0},
      {"split allowed list", {30, 30, 30}, "0, 2-3", "", 3, 3, 3},
      // Favoured cores boost a little higher: within 10 % of the fastest is one class.
      {"favoured cores", {5300, 5300, 5100, 5100, 5100, 5100}, "0-5", "", 6, 6, 6},
      {"just within 10 %", {5000, 4500, 4500}, "0-2", "", 3, 3, 3},
      {"just over 10 %", {5000, 4499, 4499}, "0-2", "", 3, 3, 1},
      {"three classes", {5300, 5100, 3800, 3800}, "0-3", "", 4, 4, 2},
      // The kernel's core types win over frequencies.
      {"types against frequency", {5300, 5300, 5100, 5100}, "0-3", "2-3", 4, 4, 2, "0-1"},
      {"efficient cores only", {30, 30, 20, 20}, "0-3", "", 4, 4, 4, "0-3"},
      {"empty atom list", {30, 30, 20, 20}, "0-3", "0-3", 4, 4, 4, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = tmp_ / ("cpus" + std::to_string(n++));
    writeCPUs(root, c.freqs, c.allowed);
    if (!c.perfList.empty()) writeFile(root / "sys/devices/cpu_core/cpus", c.perfList + "\n");
    if (c.atomList != "<none>") writeFile(root / "sys/devices/cpu_atom/cpus", c.atomList + "\n");
    Hardware h = probeTree(root);
    EXPECT_EQ(h.cores, c.cores);
    EXPECT_EQ(h.phys_cores, c.phys);
    EXPECT_EQ(h.p_cores, c.perf);
  }
}

// Eight two-thread cores, two of them favoured at 5.3 GHz and six at 5.1 GHz, and no core types
// from the kernel: a uniform chip, whose first profile runs on every physical core.
TEST_F(HardwareProbe, FavouredCoresDoNotMakeAHybrid) {
  fs::path root = tmp_ / "favoured";
  writeCPUs(root, {5300000, 5300000, 5100000, 5100000, 5100000, 5100000, 5100000, 5100000}, "0-15",
            /*threads=*/2);
  Hardware h = probeTree(root);
  EXPECT_EQ(h.cores, 16);
  EXPECT_EQ(h.phys_cores, 8);
  EXPECT_EQ(h.p_cores, 8);
  EXPECT_FALSE(hybridCPU(h));
  // No thread count: the server's default is one thread per physical core.
  EXPECT_EQ(smartProfile("cpu", h),
            (EngineProfile{.name = "Fast", .variant = "cpu", .threads_batch = 8, .spec = true}));
  EXPECT_EQ(smartProfile("vulkan", h).threads, 0);
}

TEST_F(HardwareProbe, BrokenTopologyFilesAreSkipped) {
  fs::path root = tmp_ / "broken";
  writeCPUs(root, {0, 0, 0, 0}, "0-3");
  writeFile(root / "sys/devices/system/cpu/cpu1/topology/core_id", "not a number\n");
  fs::remove(root / "sys/devices/system/cpu/cpu2/topology/physical_package_id");
  writeFile(root / "proc/meminfo", "MemTotal: lots kB\nMemAvailable: 1024000 kB\n");
  Hardware h = probeTree(root);
  EXPECT_EQ(h.cores, 4);
  EXPECT_EQ(h.phys_cores, 2);
  EXPECT_EQ(h.p_cores, 2);
  EXPECT_EQ(h.ram_total_mb, 0);
  EXPECT_EQ(h.ram_free_mb, 0);
}

TEST_F(HardwareProbe, AdapterRules) {
  fs::path root = tmp_ / "cards";
  auto addCard = [&](int n, const char* vendor, const char* device, int64_t bytes) {
    fs::path d = root / "sys/class/drm" / ("card" + std::to_string(n)) / "device";
    fs::create_directories(d);
    if (vendor) writeFile(d / "vendor", std::string(vendor) + "\n");
    if (device) writeFile(d / "device", std::string(device) + "\n");
    if (bytes >= 0) writeFile(d / "mem_info_vram_total", std::to_string(bytes) + "\n");
  };
  constexpr int64_t kMiB = 1 << 20;
  addCard(0, "0x8086", "0x56a0", -1);           // discrete Arc A770 (its memory: see below)
  addCard(1, "0x8086", "0xa7a0", 4096 * kMiB);  // integrated, however much it reports
  addCard(2, nullptr, "0x1234", 8192 * kMiB);   // no vendor id: not an adapter
  addCard(3, "0x1af4", "0x1050", -1);           // virtual card, not in pci.ids
  addCard(4, "0x1002", "0x7480", 2048 * kMiB);  // exactly at the integrated line
  addCard(5, "0x1002", "0x1681", 2047 * kMiB);  // one below it
  addCard(12, "0x1002", "garbage", -1);
  // One device under two entries, found through the device link, then through the uevent.
  fs::path pciDev = root / "sys/devices/pci0000:00/0000:0a:00.0";
  writeFile(pciDev / "vendor", "0x1002\n");
  writeFile(pciDev / "device", "0x7480\n");
  for (int n : {13, 14}) {
    fs::path card = root / "sys/class/drm" / ("card" + std::to_string(n));
    fs::create_directories(card);
    fs::create_directory_symlink(pciDev, card / "device");
  }
  for (int n : {15, 16}) {
    addCard(n, "0x1002", "0x7480", 8192 * kMiB);
    writeFile(root / "sys/class/drm" / ("card" + std::to_string(n)) / "device/uevent",
              "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:0b:00.0\n");
  }
  // Intel discrete cards tell their memory through xe's tiles or the out-of-tree i915's
  // lmem_total_bytes; neither name says Arc.
  addCard(17, "0x8086", "0xe20b", -1);
  writeFile(root / "sys/class/drm/card17/device/tile0/physical_vram_size_bytes",
            std::to_string(6144 * kMiB) + "\n");
  writeFile(root / "sys/class/drm/card17/device/tile1/physical_vram_size_bytes",
            std::to_string(6144 * kMiB) + "\n");
  addCard(18, "0x8086", "0x56a1", -1);
  writeFile(root / "sys/class/drm/card18/lmem_total_bytes", std::to_string(8192 * kMiB) + "\n");
  writeFile(root / "sys/class/drm/card0/lmem_total_bytes", std::to_string(16384 * kMiB) + "\n");
  // The same Arc on mainline i915 tells no memory at all; a figure in the place only other
  // vendors' drivers fill is not an Intel card's own memory either.
  addCard(19, "0x8086", "0x56a0", -1);
  addCard(20, "0x8086", "0x56a0", 16384 * kMiB);
  writeFile(root / "usr/share/misc/pci.ids",
            "8086  Intel Corporation\n\t56a0  DG2 [Arc A770]\n"
            "\ta7a0  Raptor Lake-P [Iris Xe Graphics]\n"
            "1002  AMD\n\t7480  Navi 33\n\t1681  Rembrandt\n");
  Hardware h = probeTree(root);
  ASSERT_EQ(h.gpus.size(), 12u);
  EXPECT_EQ(h.gpus[0].name, "Intel Corporation DG2 [Arc A770]");
  EXPECT_FALSE(h.gpus[0].integrated);
  EXPECT_EQ(h.gpus[0].vram_mb, 16384);
  EXPECT_EQ(h.gpus[1].vendor, "intel");
  EXPECT_TRUE(h.gpus[1].integrated);
  EXPECT_EQ(h.gpus[2].name, "PCI device 1af4:1050");
  EXPECT_EQ(h.gpus[2].vendor, "other");
  EXPECT_EQ(h.gpus[2].vram_mb, 0);
  EXPECT_TRUE(h.gpus[2].integrated);
  EXPECT_EQ(h.gpus[3].name, "AMD Navi 33");
  EXPECT_FALSE(h.gpus[3].integrated);
  EXPECT_EQ(h.gpus[4].name, "AMD Rembrandt");
  EXPECT_TRUE(h.gpus[4].integrated);
  EXPECT_EQ(h.gpus[5].name, "PCI device 1002");  // card12 after card5: number order
  EXPECT_EQ(h.gpus[6].name, "AMD Navi 33");      // card13; card14 is the same device
  EXPECT_EQ(h.gpus[7].name, "AMD Navi 33");      // card15; card16 is the same device
  EXPECT_EQ(h.gpus[7].vram_mb, 8192);
  EXPECT_EQ(h.gpus[8], (GPU{.name = "PCI device 8086:e20b",
                            .vendor = "intel",
                            .vram_mb = 12288,
                            .integrated = false,
                            .source = "sysfs"}));
  EXPECT_EQ(h.gpus[9].vram_mb, 8192);
  EXPECT_FALSE(h.gpus[9].integrated);
  for (size_t i : {10, 11}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.gpus[i].name, "Intel Corporation DG2 [Arc A770]");
    EXPECT_TRUE(h.gpus[i].integrated);
  }
  EXPECT_EQ(h.gpus[10].vram_mb, 0);
  EXPECT_EQ(bestGPU(h)->name, "Intel Corporation DG2 [Arc A770]");
  EXPECT_EQ(integratedGPU(h)->name, "Intel Corporation Raptor Lake-P [Iris Xe Graphics]");
}

// This machine, as it is: prints what the probe found and what would be recommended.
TEST(HardwareProbeHere, ThisMachine) {
  setSystemRootForTest("");
  Hardware h = detectHardware(true);
  Recommendation rec = recommend(h);
  std::cout << "hardware: " << toJSON(Json(h)) << "\nrecommended: " << rec.id << "\n";
  EXPECT_GT(h.cores, 0);
  EXPECT_GT(h.ram_total_mb, 0);
  EXPECT_GT(h.ram_free_mb, 0);
  EXPECT_LE(h.phys_cores, h.cores);
  EXPECT_FALSE(rec.id.empty());
}

}  // namespace
}  // namespace tavrin
