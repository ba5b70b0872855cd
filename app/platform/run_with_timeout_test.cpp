#include "platform/run_with_timeout.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/proc_status.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Processes of group `pgid` that still run (zombies waiting for a parent's reap do not count).
int liveMembersOf(int pgid) {
  int n = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A process that ends while it is read is simply gone.
    const std::string line = readProcFile((it->path() / "stat").string()).value_or("");
    if (line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = '?';
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

SpawnOptions shScript(const std::string& script) {
  return SpawnOptions{.argv = {"/bin/sh", "-c", script}};
}

TEST(RunWithTimeout, CollectsMergedOutputInOrder) {
  auto r = runWithTimeout(shScript("echo one; echo two >&2; echo three"), 5);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
}

TEST(RunWithTimeout, ReportsExitStatus) {
  auto r = runWithTimeout(shScript("echo partial; exit 3"), 5);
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
  auto r = runWithTimeout(shScript("echo before; sleep 30; echo after"), 1);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "timed out after 1s");
  EXPECT_EQ(r.output, "before\n");
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(RunWithTimeout, GrandchildHoldingThePipeDoesNotHang) {
  // The background sleep keeps the output pipe open after the shell exits (a wait for it would
  // end in the time-out error). The shell's pid is the group id, shared by the sleep.
  auto r = runWithTimeout(shScript("sleep 300 & echo $$; echo done"), 60);
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  int group = std::stoi(r.output);
  EXPECT_EQ(r.output, std::to_string(group) + "\ndone\n");
  EXPECT_EQ(liveMembersOf(group), 1) << "the sleep holds the pipe";
  ::kill(-group, SIGKILL);
}

TEST(RunWithTimeout, TimeoutKillsTheWholeGroup) {
  auto r = runWithTimeout(shScript("echo $$; sh -c 'sleep 300' & sleep 300"), 1);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code(), ErrorCode::kDeadlineExceeded);
  int group = std::stoi(r.output);
  // Nothing of the group survives: the shell, its child shell and both sleeps.
  EXPECT_TRUE(waitUntil([&] { return liveMembersOf(group) == 0; }, 5s));
  if (liveMembersOf(group) != 0) ::kill(-group, SIGKILL);
}

}  // namespace
}  // namespace tavrin
