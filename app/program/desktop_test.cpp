/*
 * Runs the autostart task and the fatal-error report against files under the test's own root and
 * checks what ends up on disk.
 */
#include "program/desktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "tests/support/platform_test_support.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

using AutostartFileTest = PlatformTest;

TEST_F(AutostartFileTest, SyncFollowsTheSetting) {
  ::setenv("XDG_CONFIG_HOME", (root() / "cfg").c_str(), 1);
  auto file = root() / "cfg" / "autostart" / "tavrin.desktop";
  // Atomic because the task's thread reads it while the test changes it.
  std::atomic<bool> noAutostart{false};
  auto [ctx, cancel] = withCancel(Context::background());
  syncAutostart([&] { return noAutostart.load(); }, ctx, 10ms);
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(file); }));
  noAutostart = true;
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(file); }));
  // Turning it back on shows that the task keeps following the setting after a removal.
  noAutostart = false;
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(file); }));
  cancel();
  // The detached task can't be joined and reads a local by reference, so the test allows five 10
  // ms periods before returning.
  std::this_thread::sleep_for(50ms);  // the task ends at its next wait
}

using FatalBoxTest = PlatformTest;

TEST_F(FatalBoxTest, WritesToStandardErrorAndTheLog) {
  auto logFile = root() / "tavrin.log";
  setLogFile(logFile.string());
  ::testing::internal::CaptureStderr();
  fatalBox("Tavrin couldn't open a local port: address in use");
  std::string err = ::testing::internal::GetCapturedStderr();
  setLogFile("");
  EXPECT_EQ(err, "Tavrin couldn't open a local port: address in use\n");
  std::string log = slurp(logFile);
  // Only the end is compared, as the log puts its own prefix before the text.
  EXPECT_TRUE(log.ends_with(" Tavrin couldn't open a local port: address in use\n")) << log;
}

}  // namespace
}  // namespace tavrin
