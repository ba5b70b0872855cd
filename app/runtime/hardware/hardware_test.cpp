/*
 * Checks the selectors and derived values on records built by hand, then the JSON form of a record
 * and the running of a helper program. The cached probe is not called, so the adapter and core
 * results do not depend on the machine. Only the last test starts processes, and it needs /bin/sh.
 */
#include "runtime/hardware/hardware.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// The integrated flag is taken as given, not worked out from the memory size, so a test can pair a
// large size with an integrated adapter.
GPU card(std::string name, int64_t mb, bool integrated = false, std::string vendor = "nvidia") {
  return GPU{.name = std::move(name),
             .vendor = std::move(vendor),
             .vram_mb = mb,
             .integrated = integrated,
             .source = "sysfs"};
}

Hardware withGPUs(std::vector<GPU> gpus) {
  Hardware h;
  h.ram_total_mb = 16384;
  h.gpus = std::move(gpus);
  return h;
}

// The integrated adapter has the most memory, 16384 MiB, and is still passed over. "b" and "c" tie
// at 12288, so the earlier one wins, and 12288 / 1024 gives 12 GiB.
TEST(BestGPU, LargestDedicatedFirstOfEquals) {
  auto h = withGPUs(
      {card("igpu", 16384, true, "intel"), card("a", 8192), card("b", 12288), card("c", 12288)});
  // Stops the test here when there is no card, as the next line dereferences the optional.
  ASSERT_TRUE(bestGPU(h));
  EXPECT_EQ(bestGPU(h)->name, "b");
  EXPECT_DOUBLE_EQ(vramGB(h), 12.0);
  EXPECT_DOUBLE_EQ(offloadGB(h), 12.0);
}

// Each floor is tried at its exact value and one below. At 3499 MiB there is no best card, so
// vramGB is 0, while offloadGB falls back to the small card and gives 3499 / 1024.
TEST(BestGPU, FloorsOnBothSides) {
  struct Case {
    int64_t mb;
    bool best;
    bool small;
  } cases[] = {{3500, true, true}, {3499, false, true}, {1536, false, true}, {1535, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mb);
    auto h = withGPUs({card("g", c.mb)});
    EXPECT_EQ(bestGPU(h).has_value(), c.best);
    EXPECT_EQ(smallGPU(h).has_value(), c.small);
    double gb = static_cast<double>(c.mb) / 1024.0;
    EXPECT_DOUBLE_EQ(vramGB(h), c.best ? gb : 0.0);
    EXPECT_DOUBLE_EQ(offloadGB(h), c.small ? gb : 0.0);
  }
}

TEST(BestGPU, NoneWithoutAdapters) {
  Hardware h;
  EXPECT_FALSE(bestGPU(h));
  EXPECT_FALSE(smallGPU(h));
  EXPECT_FALSE(integratedGPU(h));
  EXPECT_DOUBLE_EQ(vramGB(h), 0.0);
  EXPECT_DOUBLE_EQ(offloadGB(h), 0.0);
  EXPECT_DOUBLE_EQ(ramGB(h), 0.0);
}

// "virtio" and "nv" are integrated but have the wrong vendor. "vega" then wins over "iris" by
// position; memory plays no part.
TEST(IntegratedGPU, FirstIntelOrAMD) {
  auto h = withGPUs({card("virtio", 0, true, "other"), card("nv", 0, true, "nvidia"),
                     card("vega", 512, true, "amd"), card("iris", 0, true, "intel")});
  ASSERT_TRUE(integratedGPU(h));
  EXPECT_EQ(integratedGPU(h)->name, "vega");
}

// A zero on either side means the count is unknown, so 8/0 and 0/4 are not hybrid.
TEST(HybridCPU, Rule) {
  struct Case {
    int phys, perf;
    bool hybrid;
  } cases[] = {{14, 6, true}, {8, 8, false}, {0, 0, false}, {8, 0, false}, {0, 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.phys << "/" << c.perf);
    Hardware h;
    h.phys_cores = c.phys;
    h.p_cores = c.perf;
    EXPECT_EQ(hybridCPU(h), c.hybrid);
  }
}

TEST(HardwareJSON, MembersInOrderOptionalOnesLeftOut) {
  Hardware h;
  h.os = "linux/amd64";
  h.cpu = "CPU";
  h.cores = 8;
  h.phys_cores = 4;
  h.p_cores = 4;
  h.ram_total_mb = 16000;
  h.ram_free_mb = 9000;
  // The first adapter has no free memory figure and no driver, so both members must be missing
  // from its JSON; the second has both set.
  h.gpus = {card("iris", 0, true, "intel"), GPU{.name = "RTX",
                                                .vendor = "nvidia",
                                                .vram_mb = 8192,
                                                .free_mb = 7000,
                                                .driver = "550.54.14",
                                                .source = "nvidia-smi"}};
  EXPECT_EQ(toJSON(Json(h)),
            R"({"os":"linux/amd64","cpu":"CPU","cores":8,"phys_cores":4,"p_cores":4,)"
            R"("ram_total_mb":16000,"ram_free_mb":9000,"gpus":[)"
            R"({"name":"iris","vendor":"intel","vram_mb":0,"integrated":true,"source":"sysfs"},)"
            R"({"name":"RTX","vendor":"nvidia","vram_mb":8192,"free_mb":7000,)"
            R"("driver":"550.54.14","integrated":false,"source":"nvidia-smi"}]})");
}

// The shell writes one line to each stream, and both must arrive in one text. The second command
// would sleep for 20 seconds, so the 1-second limit has to end it and be named in the error.
TEST(RunHidden, CombinedOutputAndTimeLimit) {
  auto ok = runHidden(5, "/bin/sh", {"-c", "echo out; echo err >&2"});
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.output, "out\nerr\n");
  auto slow = runHidden(1, "/bin/sh", {"-c", "sleep 20"});
  ASSERT_TRUE(slow.error);
  EXPECT_EQ(slow.error->message(), "timed out after 1s");
}

}  // namespace
}  // namespace tavrin
