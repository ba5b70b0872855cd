#include "tests/support/proc_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

// A /proc tree with the cases a live /proc shows while processes come and go.
TEST(ProcStatus, ProcessesThatEndWhileTheyAreReadDoNotCount) {
  TempHome home;
  const std::string root = home.outside("proc");
  const std::string sleep = std::string("sleep") + '\0' + "5" + '\0';
  writeText(root + "/100/cmdline", sleep);
  writeText(root + "/101/cmdline", std::string("sleep") + '\0' + "50" + '\0');
  // Ended between the open and the read: the read fails.
  std::filesystem::create_directories(root + "/102/cmdline");
  // Ended before the open.
  std::filesystem::create_directories(root + "/103");
  // A zombie: an empty command line.
  writeText(root + "/104/cmdline", "");
  writeText(root + "/self/cmdline", sleep);

  EXPECT_EQ(processesRunning(sleep, root), 1u);
  EXPECT_EQ(pidsWithCommandLine("sleep", root), (std::set<std::string>{"100", "101"}));
  EXPECT_EQ(readProcFile(root + "/102/cmdline"), std::nullopt);
  EXPECT_EQ(processesRunning(sleep, home.outside("no-such-folder")), 0u);
  EXPECT_FALSE(readProcFile("/proc/self/cmdline").value_or("").empty());
}

TEST(ProcStatus, APeakResetReadsAsTheMemoryResidentNow) {
  {
    std::string big(64 << 20, 'x');
    EXPECT_GE(procStatusKiB("VmHWM"), 64 << 10);
  }
  ASSERT_TRUE(resetPeakMemory());
  EXPECT_LT(procStatusKiB("VmHWM"), procStatusKiB("VmRSS") + (32 << 10));
}

}  // namespace
}  // namespace tavrin
