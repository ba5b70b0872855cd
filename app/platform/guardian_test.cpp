#include "platform/guardian.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "tests/support/proc_status.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// A process that starts the guardian, runs a shell that leaves a job in the background, and then
// dies by `sig` without any clean-up: the shell and its job still end.
TEST(Guardian, WhatChildrenStartedEndsWithTheProcessHoweverItDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(sig);
    // A duration of this run's own, so processes of another run never count. The death test's
    // child runs this test again in a new process: it takes the tag from the environment.
    const char* given = std::getenv("TAVRIN_GUARDIAN_TEST_TAG");
    const std::string tag = given ? given : std::to_string(::getpid());
    if (!given) ::setenv("TAVRIN_GUARDIAN_TEST_TAG", tag.c_str(), 1);
    const std::string seconds = "300." + tag + std::to_string(sig);
    const std::string sleeper = "sleep" + std::string(1, '\0') + seconds + '\0';
    // Runs in the death test's child, a fresh copy of this program.
    auto startAndDie = [&] {
      if (!startGuardian()) ::_exit(3);
      SpawnOptions opts;
      opts.argv = {"sh", "-c", "sleep " + seconds + " & sleep " + seconds};
      opts.output = SpawnOptions::Output::kDiscard;
      opts.killWithParent = true;
      auto child = spawnProcess(opts);
      if (!child) ::_exit(4);
      if (!waitUntil([&] { return processesRunning(sleeper) == 2; })) ::_exit(5);
      ::signal(sig, SIG_DFL);  // the sanitizer's own handler would turn SIGSEGV into an exit
      ::raise(sig);
    };
    EXPECT_EXIT(startAndDie(), ::testing::KilledBySignal(sig), "");
    EXPECT_TRUE(waitUntil([&] { return processesRunning(sleeper) == 0; }))
        << "a child's background job outlived its killed parent";
    for (const auto& pid :
         pidsWhoseCommandLine([&](const std::string& c) { return c == sleeper; })) {
      ::kill(std::stoi(pid), SIGKILL);
    }
  }
}

}  // namespace
}  // namespace tavrin
