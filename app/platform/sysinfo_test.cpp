// The CPU time readers against proc files written into a fixture root. (The hardware probe's
// readers are tested through the probe, in runtime/hardware.)
#include "platform/sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/platform_test_support.h"

namespace tavrin {
namespace {

class CpuTime : public PlatformTest {
 protected:
  void TearDown() override {
    setSystemRootForTest("");
    PlatformTest::TearDown();
  }
  // Writes `text` as the fixture root's `rel` and reads from that root from now on.
  void fixture(const std::string& rel, const std::string& text) {
    writeText((root() / "sys" / rel).string(), text);
    setSystemRootForTest((root() / "sys").string());
  }
};

TEST_F(CpuTime, MachineTimesFromProcStat) {
  const std::string cpus = "cpu0 1 2 3 4 5 6 7 8 0 0\ncpu1 1 2 3 4 5 6 7 8 0 0\n";
  struct Case {
    const char* name;
    std::string stat;
    int64_t busy, total;  // busy -1: the error below
    std::string err;
  } cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice; guest time is inside
      // user and nice, so it does not count twice.
      {"a current kernel", "cpu  100 20 30 1000 50 5 6 7 40 2\n" + cpus + "intr 1 2 3\n", 168, 1218,
       ""},
      {"an old kernel's four fields", "cpu 100 20 30 1000\n" + cpus, 150, 1150, ""},
      {"blank lines and other lines first", "\nbtime 1\ncpu 1 1 1 1 1 1 1 1\n" + cpus, 6, 8, ""},
      {"a word in the cpu line", "cpu 100 x 30 1000\n" + cpus, -1, 0,
       "malformed cpu line in proc/stat"},
      {"three fields", "cpu 100 20 30\n" + cpus, -1, 0, "malformed cpu line in proc/stat"},
      {"a negative field", "cpu 100 -20 30 1000\n" + cpus, -1, 0,
       "malformed cpu line in proc/stat"},
      {"a field past any real count", "cpu 99999999999999999999 0 0 0\n" + cpus, -1, 0,
       "malformed cpu line in proc/stat"},
      {"no cpu line", cpus, -1, 0, "no cpu line in proc/stat"},
      {"no processor lines", "cpu 1 2 3 4\ncpufreq 1\n", -1, 0, "no processor lines in proc/stat"},
      {"an empty file", "", -1, 0, "no cpu line in proc/stat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture("proc/stat", c.stat);
    auto t = readCpuTimes();
    if (c.busy < 0) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.err);
      EXPECT_TRUE(t.error().is(ErrorCode::kInvalidArgument));
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->busy, c.busy);
    EXPECT_EQ(t->total, c.total);
    EXPECT_EQ(t->processors, 2);
  }
  setSystemRootForTest((root() / "no-proc").string());
  auto missing = readCpuTimes();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorCode::kIO));
}

TEST_F(CpuTime, ProcessTimeFromItsStatLine) {
  // The fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime ...
  const std::string tail = " S 1 2 2 0 -1 4194304 10 0 0 0 300 45 7 8 20 0 4 0 100\n";
  struct Case {
    const char* name;
    std::string stat;
    int64_t ticks;  // -1: malformed
  } cases[] = {
      {"a plain name", "4242 (llama-server)" + tail, 345},
      {"a name with blanks and parentheses", "4242 (a) b (c))" + tail, 345},
      {"cut before stime", "4242 (llama-server) S 1 2 2 0 -1 4194304 10 0 0 0 300\n", -1},
      {"no name", "4242 S 1 2 2 0 -1 4194304 10 0 0 0 300 45\n", -1},
      {"a word for utime", "4242 (x) S 1 2 2 0 -1 4194304 10 0 0 0 many 45 7\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture("proc/4242/stat", c.stat);
    auto t = processCpuTicks(4242);
    if (c.ticks < 0) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), "malformed proc/4242/stat");
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, c.ticks);
  }
  auto gone = processCpuTicks(4343);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorCode::kNotFound));
  EXPECT_EQ(gone.error().message(), "no process 4343");
}

// The real files read, whatever the machine is doing.
TEST(CpuTimeOfThisMachine, ReadsTheRealFiles) {
  auto machine = readCpuTimes();
  ASSERT_TRUE(machine) << machine.error().message();
  EXPECT_GT(machine->processors, 0);
  EXPECT_GT(machine->total, 0);
  EXPECT_LE(machine->busy, machine->total);
  auto own = processCpuTicks(static_cast<int>(::getpid()));
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_GE(*own, 0);
}

}  // namespace
}  // namespace tavrin
