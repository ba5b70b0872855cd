#include "runtime/engine/machine_load.h"

#include <gtest/gtest.h>

#include <climits>

namespace tavrin {
namespace {

TEST(MachineLoad, OtherWorkBetweenTwoReadings) {
  const CpuTimes before{.busy = 1000, .total = 8000, .processors = 8};
  struct Case {
    const char* name;
    int64_t busy, total;  // the second reading's growth
    int64_t server;       // ticks of the model server meanwhile
    double want;
  } cases[] = {
      {"idle", 0, 1600, 0, 0},
      {"two of eight processors", 400, 1600, 0, 2},
      {"all of them", 1600, 1600, 0, 8},
      {"the server's own reading left out", 400, 1600, 300, 0.5},
      {"the server counted past the machine", 100, 1600, 300, 0},
      {"no time passed", 0, 0, 0, 0},
      {"counters went back", -400, -1600, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CpuTimes after{
        .busy = before.busy + c.busy, .total = before.total + c.total, .processors = 8};
    MachineLoad load = loadBetween(before, after, c.server);
    EXPECT_DOUBLE_EQ(load.busy, c.want);
    EXPECT_EQ(load.processors, 8);
  }
}

// The real machine, whatever it is doing: the figures stay within the processors it has. A server
// that is gone gives no figure rather than an idle one.
TEST(MachineLoad, SamplesThisMachine) {
  auto load = sampleMachineLoad(Context(), std::chrono::milliseconds(50), 0);
  ASSERT_TRUE(load) << load.error().message();
  EXPECT_GT(load->processors, 0);
  EXPECT_GE(load->busy, 0);
  EXPECT_LE(load->busy, load->processors);

  auto gone = sampleMachineLoad(Context(), std::chrono::milliseconds(50), INT_MAX);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorCode::kNotFound));

  auto [ctx, cancel] = withCancel(Context());
  cancel();
  auto cut = sampleMachineLoad(ctx, std::chrono::seconds(60), 0);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(ErrorCode::kCanceled));
}

}  // namespace
}  // namespace tavrin
