/*
 * Runs the inhibitor against small programs named systemd-inhibit and reads what they logged, then
 * checks that a missing or failing one stays silent.
 */
#include "platform/sleep_inhibitor.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/platform_test_support.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST_F(SleepInhibitorTest, HoldsUntilReleased) {
  writeFakeInhibitor();
  SleepInhibitor inhibitor;
  inhibitor.hold();
  // hold returns without waiting for the program to get going, so its first log line is polled
  // for.
  ASSERT_TRUE(waitUntil([&] { return slurp(log()) == "held\n"; }));
  EXPECT_TRUE(inhibitor.holding());
  EXPECT_EQ(slurp(args()),
            "--what=sleep\n--who=Tavrin\n--why=An autopilot mission is working\n--mode=block\n"
            "cat\n");
  inhibitor.hold();  // already held: no second inhibitor
  // Gives a wrongly started second inhibitor time to log.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slurp(log()), "held\n");
  inhibitor.release();
  EXPECT_FALSE(inhibitor.holding());
  EXPECT_EQ(slurp(log()), "held\nreleased\n");
}

TEST_F(SleepInhibitorTest, MissingOrFailingInhibitorIsSilent) {
  SleepInhibitor inhibitor;
  inhibitor.hold();  // nothing on PATH
  EXPECT_FALSE(inhibitor.holding());
  inhibitor.release();
  writeProgram("systemd-inhibit", "echo 'Failed to connect to bus' >&2; exit 1");
  inhibitor.hold();
  // The program does start here, so holding turns false only once it has exited.
  EXPECT_TRUE(waitUntil([&] { return !inhibitor.holding(); }));
  inhibitor.release();
}

}  // namespace
}  // namespace tavrin
