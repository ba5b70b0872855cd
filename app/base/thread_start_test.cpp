/*
 * Checks that threads from startThread, startJThread and CachedThreads run the installed hook
 * before their job, and that the program's sources start no thread directly. The run-time tests
 * share a fixture that installs a hook setting a thread-local flag; each job reports the flag it
 * sees through a channel. The source tests first try a small text matcher on sample lines, then
 * run it over the files under app. That scan reads the source tree at run time, so the sources
 * must still be where they were compiled.
 */
#include "base/thread_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include "base/cached_threads.h"
#include "base/channel.h"
#include "base/context.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Starts false in each new thread, so a job that reads true proves the hook ran on that same
// thread, not merely somewhere.
thread_local bool tHookRan = false;
std::atomic<int> gHookCalls{0};

void recordHook() {
  tHookRan = true;
  ++gHookCalls;
}

class ThreadStart : public ::testing::Test {
 protected:
  void SetUp() override { setThreadStartHook(&recordHook); }
  // The hook is process-wide, so it is cleared to keep it from threads that later tests start.
  void TearDown() override { setThreadStartHook(nullptr); }
};

TEST_F(ThreadStart, HookRunsOnTheNewThreadBeforeItsJob) {
  // Declared before the threads and the pool, because their jobs hold a reference to it. There is
  // room for 8 values and three are sent.
  Channel<bool> seen(8);
  auto owned = std::make_unique<int>(7);  // jobs may own what they capture
  startThread([&seen, p = std::move(owned)] { seen.trySend(tHookRan && *p == 7); }).join();
  std::jthread j =
      startJThread([&seen](std::stop_token st) { seen.trySend(tHookRan && !st.stop_requested()); });
  j.join();
  {
    CachedThreads pool;
    ASSERT_TRUE(pool.submit([&seen] { seen.trySend(tHookRan); }).has_value());
    auto got = seen.recvUntil(Context(), std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got) << "pool thread";
  }
  for (const char* which : {"startThread", "startJThread"}) {
    auto got = seen.recvUntil(Context(), std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(got.has_value()) << which;
    EXPECT_TRUE(*got) << which;
  }
  EXPECT_FALSE(tHookRan) << "the starting thread itself is left alone";
}

TEST_F(ThreadStart, JThreadStopsOnRequest) {
  std::atomic<bool> stopped{false};
  {
    // The loop ends only on a stop request, so without one the join at the end of the block would
    // hang.
    std::jthread j = startJThread([&stopped](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped = true;
    });
  }  // the destructor asks the thread to stop and joins it
  EXPECT_TRUE(stopped);
}

// Whether `text` builds a std::thread or std::jthread itself: from arguments, as a temporary or
// as a named variable. `std::thread::id`, containers of threads and plain `std::jthread name;`
// members build none.
bool buildsAThread(std::string_view text) {
  // The match is on raw text, so a mention in a comment or a string counts as well.
  if (text.find("pthread_create") != std::string_view::npos) return true;
  for (std::string_view type : {"std::thread", "std::jthread"}) {
    for (size_t at = text.find(type); at != std::string_view::npos; at = text.find(type, at + 1)) {
      std::string_view rest = text.substr(at + type.size());
      auto skipSpace = [&] {
        while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest[0]))) {
          rest.remove_prefix(1);
        }
      };
      skipSpace();
      if (rest.starts_with('(') || rest.starts_with('{')) return true;
      size_t name = 0;
      while (name < rest.size() &&
             (std::isalnum(static_cast<unsigned char>(rest[name])) || rest[name] == '_')) {
        ++name;
      }
      // No name follows in `std::thread::id` or `std::vector<std::jthread>`: the next character is
      // ':' or '>'.
      if (name == 0) continue;
      rest.remove_prefix(name);
      skipSpace();
      // In `std::jthread thread_;` the name is followed by ';', so it passes. A function declared
      // to return a thread, such as `std::thread startThread(`, does match.
      if (rest.starts_with('(') || rest.starts_with('{') || rest.starts_with('=')) return true;
    }
  }
  return false;
}

TEST(ThreadStartSources, RecognisesDirectThreads) {
  struct Case {
    const char* text;
    bool builds;
  } cases[] = {
      {"std::thread([] {}).detach();", true},
      {"std::jthread t([] {});", true},
      {"std::thread t{run};", true},
      {"std::jthread worker = std::jthread(f);", true},
      {"pthread_create(&t, nullptr, f, nullptr);", true},
      {"std::thread::id runningThread;", false},
      {"std::vector<std::jthread> workers;", false},
      {"std::jthread thread_;  // last", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(buildsAThread(c.text), c.builds);
  }
}

// Threads started around the helper would get no alternate signal stack: none of the program's
// sources may construct one directly.
TEST(ThreadStartSources, EveryThreadOfTheProgramGoesThroughTheHelper) {
  namespace fs = std::filesystem;
  const fs::path app = fs::path(__FILE__).parent_path().parent_path();
  ASSERT_TRUE(fs::exists(app / "main.cpp")) << app;
  int scanned = 0;
  for (const auto& e : fs::recursive_directory_iterator(app)) {
    const std::string name = e.path().filename().string();
    // Tests may build threads themselves. The helper's own files must be exempt, since both its
    // code and its declarations match.
    if (!e.is_regular_file() || name.ends_with("_test.cpp") || name.starts_with("thread_start.")) {
      continue;
    }
    if (!name.ends_with(".cpp") && !name.ends_with(".h")) continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    ++scanned;
    EXPECT_FALSE(buildsAThread(text.str())) << e.path();
  }
  // Keeps the test from passing because the walk found few or no files.
  EXPECT_GT(scanned, 50);
}

}  // namespace
}  // namespace tavrin
