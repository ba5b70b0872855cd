#include "platform/crash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The default ("fast") death test style forks, so the child writes to this fixture's folder.
class CrashLogDeathTest : public ::testing::Test {
 protected:
  TempHome home_;
};

TEST_F(CrashLogDeathTest, FatalSignalWritesSignalAndBacktraceThenDies) {
  std::string path = home_.path("crash.log");
  std::ofstream(path) << "earlier report\n";
  EXPECT_EXIT(
      {
        installCrashHandlers(path, "Tavrin test");
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "crashed: signal 11 \\(SIGSEGV\\)");
  std::string log = slurp(path);
  EXPECT_THAT(log, HasSubstr("earlier report\n"));  // appended, never emptied
  EXPECT_THAT(log, HasSubstr("=== Tavrin test crashed: signal 11 (SIGSEGV) at unix time "));
  EXPECT_THAT(log, HasSubstr("[0x"));  // backtrace frames
}

TEST_F(CrashLogDeathTest, UncaughtExceptionRecordsItsTextAndAborts) {
  std::string path = home_.path("crash.log");
  EXPECT_EXIT(
      {
        installCrashHandlers(path, "Tavrin test");
        // Escapes a thread of its own, as from a background task.
        std::thread([] { throw std::runtime_error("boom in a task"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "uncaught exception: boom in a task");
  std::string log = slurp(path);
  EXPECT_THAT(log, HasSubstr("Tavrin test: uncaught exception: boom in a task"));
  EXPECT_THAT(log, HasSubstr("signal 6 (SIGABRT)"));
}

TEST(CrashLog, UnopenableFileInstallsNothing) {
  EXPECT_FALSE(installCrashHandlers("/nonexistent-dir/for/sure/crash.log", "Tavrin test"));
}

}  // namespace
}  // namespace tavrin
