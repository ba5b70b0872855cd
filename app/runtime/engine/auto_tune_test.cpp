#include "runtime/engine/auto_tune.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(TuneKey, ModelHardwareAndCards) {
  const ModelSpec* mini = modelByID("mini");
  ASSERT_NE(mini, nullptr);
  struct Case {
    int64_t ramMB;
    std::vector<GPU> gpus;
    std::string want;
  };
  GPU nv{.name = "NVIDIA GeForce RTX 4060", .vendor = "nvidia", .vram_mb = 8188};
  GPU igpu{.name = "Intel UHD", .vendor = "intel", .vram_mb = 511, .integrated = true};
  const std::vector<Case> cases = {
      {16383, {}, "v2|mini|Ryzen 5|6|12|16GB|"},
      {1536, {}, "v2|mini|Ryzen 5|6|12|2GB|"},  // 1.5 rounds away from zero
      {32768, {nv, igpu}, "v2|mini|Ryzen 5|6|12|32GB|NVIDIA GeForce RTX 4060/15,Intel UHD/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Hardware hw;
    hw.cpu = "Ryzen 5";
    hw.phys_cores = 6;
    hw.cores = 12;
    hw.ram_total_mb = c.ramMB;
    hw.gpus = c.gpus;
    EXPECT_EQ(tuneKey(*mini, hw), c.want);
  }
}

}  // namespace
}  // namespace tavrin
