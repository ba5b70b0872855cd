/*
 * Checks that the window flags follow the browser's life, with small shell scripts in the
 * browser's place that run until a gate file appears. The waiter tasks are detached and keep a
 * reference to the flags, so tests that start a browser use static flags and poll for the change.
 */
#include "program/window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/platform_test_support.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

using WindowTest = PlatformTest;

// No browser script is written here, so the launch fails and just the fallback flag may be set.
TEST_F(WindowTest, NoBrowserAndNoOpenerStillReturns) {
  WindowFlags flags;
  openWindow(4321, flags);
  EXPECT_TRUE(flags.windowFallback);
  EXPECT_FALSE(flags.windowRunning);
}

TEST_F(WindowTest, WindowRunningFollowsTheBrowserProcess) {
  static WindowFlags flags;  // outlives the detached waiter task
  auto gate = root() / "close";
  writeProgram("chromium", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done");
  openWindow(4321, flags);
  EXPECT_TRUE(flags.windowRunning);
  EXPECT_FALSE(flags.windowFallback);
  // The pause shows that the flag stays up while the script runs, not just at the moment of
  // launch.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(flags.windowRunning);
  std::ofstream(gate).put('x');
  EXPECT_TRUE(waitUntil([&] { return !flags.windowRunning; }));
}

TEST_F(WindowTest, ABrowserThatExitsAtOnceClearsTheFlag) {
  static WindowFlags flags;
  writeProgram("chromium", "exit 0");
  openWindow(4321, flags);
  // Polled without first expecting true, since the script may be gone before openWindow returns.
  EXPECT_TRUE(waitUntil([&] { return !flags.windowRunning; }));
  EXPECT_FALSE(flags.windowFallback);
}

TEST_F(WindowTest, TwoWindowsKeepTheFlagUntilBothExit) {
  static WindowFlags flags;
  auto first = root() / "close1";
  auto second = root() / "close2";
  // Each window waits for the gate named after its port.
  writeProgram("chromium", "p=${1##*:}; p=${p%/}; while [ ! -e '" + root().string() +
                               "/close'$p ]; do sleep 0.02; done");
  // For port 1 the script's argument ends in ":1/". Cutting up to the last colon leaves "1/",
  // dropping the slash leaves "1", and the script waits for close1.
  openWindow(1, flags);
  openWindow(2, flags);
  std::ofstream(first).put('x');
  // Gives the first script, which looks every 20 ms, time to exit; the flag must survive that.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(flags.windowRunning);
  std::ofstream(second).put('x');
  EXPECT_TRUE(waitUntil([&] { return !flags.windowRunning; }));
}

}  // namespace
}  // namespace tavrin
