#include "platform/crash.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "tests/support/platform_test_support.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Started with these variables set, the test binary is a crashing helper instead (before gtest
// runs): "overflow" overflows the stack of a second thread; "two" crashes two threads, the second
// while the first is still writing its report. Files go into TAVRIN_CRASH_DIR.
constexpr const char* kCrashHelperEnv = "TAVRIN_CRASH_HELPER";
constexpr const char* kDirEnv = "TAVRIN_CRASH_DIR";

volatile bool gNeverTrue = false;

[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (gNeverTrue) return pad[0];
  return recurse(depth + 1) + pad[0];
}

[[noreturn]] void runCrashHelper(const std::string& mode, const std::string& dir) {
  const std::string log = dir + "/crash.log";
  if (!installCrashHandlers(log, "Tavrin test")) ::_exit(3);
  if (mode == "overflow") {
    std::thread([] {
      giveThreadCrashStack();
      recurse(0);
    }).join();
    ::_exit(4);
  }
  // Standard error is a pipe the test does not read yet: fill it, so the report's copy there
  // blocks the first crashing thread until the test reads.
  int flags = ::fcntl(2, F_GETFL);
  ::fcntl(2, F_SETFL, flags | O_NONBLOCK);
  std::string fill(4096, '.');
  while (::write(2, fill.data(), fill.size()) > 0) {
  }
  ::fcntl(2, F_SETFL, flags);
  std::thread second([dir, log] {
    std::ofstream(dir + "/tid.part") << ::syscall(SYS_gettid) << "\n";
    std::rename((dir + "/tid.part").c_str(), (dir + "/tid").c_str());
    // Once the log holds the first report, the first thread is busy on standard error.
    while (slurp(log).find("=== end of report ===") == std::string::npos) {
      std::this_thread::sleep_for(1ms);
    }
    std::raise(SIGABRT);
  });
  std::thread([] { std::raise(SIGSEGV); }).join();
  second.join();
  ::_exit(5);
}

[[maybe_unused]] const bool kCrashHelperMode = [] {
  const char* mode = std::getenv(kCrashHelperEnv);
  const char* dir = std::getenv(kDirEnv);
  if (mode && *mode && dir) runCrashHelper(mode, dir);
  return false;
}();

// Runs the helper in `mode`. The sanitizer runtime is told to set no alternate stacks of its own,
// so only ours are there.
std::unique_ptr<ChildProcess> startHelper(const std::string& mode, const std::string& dir) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = std::string(asan ? asan : "") + ":use_sigaltstack=0";
  auto c = spawnProcess(SpawnOptions{
      .argv = {"/proc/self/exe"},
      .env = {{kCrashHelperEnv, mode}, {kDirEnv, dir}, {"ASAN_OPTIONS", asanOptions}}});
  if (!c) ADD_FAILURE() << c.error().message();
  return c ? std::move(*c) : nullptr;
}

std::string readUntilExit(ChildProcess& c) {
  std::string out;
  while (c.readSome(out, 30'000ms)) {
  }
  return out;
}

// Whether thread `tid` of `pid` has `sig` blocked, as it has while its handler runs.
bool blocks(int pid, const std::string& tid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigBlk:")) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return mask & (1ULL << (sig - 1));
    }
  }
  return false;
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

TEST_F(CrashLogDeathTest, StackOverflowInAnotherThreadIsReported) {
  auto helper = startHelper("overflow", home_.dir());
  ASSERT_TRUE(helper);
  std::string out = readUntilExit(*helper);
  EXPECT_EQ(helper->wait().signal, SIGSEGV) << out;
  std::string log = slurp(home_.path("crash.log"));
  EXPECT_THAT(log, HasSubstr("=== Tavrin test crashed: signal 11 (SIGSEGV) at unix time "));
  EXPECT_THAT(log, HasSubstr("=== end of report ===\n"));
}

TEST_F(CrashLogDeathTest, SecondCrashingThreadLetsTheFirstReportFinish) {
  auto helper = startHelper("two", home_.dir());
  ASSERT_TRUE(helper);
  // The first thread's report is stuck on the full pipe; the second thread crashes meanwhile. Wait
  // until it is inside its handler (or the process died, which is the fault).
  std::string tid;
  ASSERT_TRUE(waitUntil(
      [&] {
        tid = slurp(home_.path("tid"));
        if (!tid.empty() && tid.back() == '\n') tid.pop_back();
        return (!tid.empty() && blocks(helper->pid(), tid, SIGABRT)) || helper->exited();
      },
      30s));
  std::string out = readUntilExit(*helper);
  EXPECT_EQ(helper->wait().signal, SIGSEGV);
  size_t report = out.find("=== Tavrin test crashed: signal 11 (SIGSEGV)");
  ASSERT_NE(report, std::string::npos) << "the report on standard error was cut";
  EXPECT_NE(out.find("=== end of report ===\n", report), std::string::npos);
  std::string log = slurp(home_.path("crash.log"));
  EXPECT_EQ(countOf(log, " crashed: "), 1) << log;
}

TEST(CrashLog, UnopenableFileInstallsNothing) {
  EXPECT_FALSE(installCrashHandlers("/nonexistent-dir/for/sure/crash.log", "Tavrin test"));
}

}  // namespace
}  // namespace tavrin
