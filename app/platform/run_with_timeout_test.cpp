#include "platform/run_with_timeout.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

SpawnOptions sh(const std::string& script) { return SpawnOptions{.argv = {"/bin/sh", "-c", script}}; }

TEST(RunWithTimeout, CollectsMergedOutputInOrder) {
  auto r = runWithTimeout(sh("echo one; echo two >&2; echo three"), 5);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
}

TEST(RunWithTimeout, ReportsExitStatus) {
  auto r = runWithTimeout(sh("echo partial; exit 3"), 5);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "exit status 3");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output, "partial\n");
}

TEST(RunWithTimeout, MissingProgramGivesStartErrorAndNoOutput) {
  auto r = runWithTimeout(SpawnOptions{.argv = {"tavrin-no-such-program"}}, 5);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code(), ErrorCode::kNotFound);
  EXPECT_TRUE(r.output.empty());
}

TEST(RunWithTimeout, TimesOutWithPartialOutput) {
  auto start = Clock::now();
  auto r = runWithTimeout(sh("echo before; sleep 30; echo after"), 1);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "timed out after 1s");
  EXPECT_EQ(r.output, "before\n");
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(RunWithTimeout, GrandchildHoldingThePipeDoesNotHang) {
  auto start = Clock::now();
  // The background sleep keeps the output pipe open after the shell exits.
  auto r = runWithTimeout(sh("sleep 31 & echo done"), 10);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  runWithTimeout(sh("pkill -f '[s]leep 31'"), 5);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.output, "done\n");
}

TEST(RunWithTimeout, TimeoutKillsTheWholeGroup) {
  auto r = runWithTimeout(sh("sh -c 'sleep 37' & sleep 37"), 1);
  ASSERT_TRUE(r.error.has_value());
  // Nothing of the group may survive: a fresh pipe reader sees no leftover sleeper.
  auto check = runWithTimeout(sh("pgrep -f '[s]leep 37' >/dev/null && echo alive || echo gone"), 5);
  EXPECT_EQ(check.output, "gone\n");
}

}  // namespace
}  // namespace tavrin
