/*
 * Checks the two decisions as tables, then runs the watch on its own thread against hooks backed
 * by the fixture's atomics and locked lists. Test bodies play the pages by connecting and leaving,
 * then read back the recorded quits and notices. The shortened limits keep the order of the real
 * ones, so the time until a quit shows which limit applied. The watch ends only by asking to quit
 * or with its context, so cancelling comes before joining.
 */
#include "program/presence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/platform_test_support.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The rows sit on both sides of each limit. Exactly 6 s is not yet away because the idle
// comparison is strict, while exactly 180 s ends the wait for a first page. In the last row the 1
// s since the last leave is ignored: 180 s takes its place and exceeds the 60 s fallback limit.
TEST(Presence, AwayTooLongWithTheRealTimings) {
  const PresencePace pace;  // 6 s, 60 s in fallback, 180 s before a first page
  struct Case {
    std::string name;
    PresenceView v;
    bool want;
  } cases[] = {
      {"page connected",
       {.clients = 1, .clientSeen = true, .sinceLastLeft = 600s, .sinceWatchStart = 600s},
       false},
      {"browser still runs",
       {.windowRunning = true, .clientSeen = true, .sinceLastLeft = 600s, .sinceWatchStart = 600s},
       false},
      {"browser runs, never connected",
       {.windowRunning = true, .sinceLastLeft = 600s, .sinceWatchStart = 600s},
       false},
      {"left 6 s ago", {.clientSeen = true, .sinceLastLeft = 6s, .sinceWatchStart = 60s}, false},
      {"left 7 s ago", {.clientSeen = true, .sinceLastLeft = 7s, .sinceWatchStart = 60s}, true},
      {"fallback, left 59 s ago",
       {.windowFallback = true, .clientSeen = true, .sinceLastLeft = 59s, .sinceWatchStart = 600s},
       false},
      {"fallback, left 61 s ago",
       {.windowFallback = true, .clientSeen = true, .sinceLastLeft = 61s, .sinceWatchStart = 600s},
       true},
      // Before any page connected, the time since the program's start does not count.
      {"never connected, 179 s", {.sinceLastLeft = 500s, .sinceWatchStart = 179s}, false},
      {"never connected, 180 s", {.sinceLastLeft = 500s, .sinceWatchStart = 180s}, true},
      {"fallback never connected, 180 s",
       {.windowFallback = true, .sinceLastLeft = 1s, .sinceWatchStart = 180s},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(awayTooLong(c.v, pace), c.want);
  }
}

TEST(Presence, ActWhenAway) {
  struct Case {
    bool autopilot, noBackground;
    AwayAction want;
  } cases[] = {
      {false, false, AwayAction::kQuit},
      {false, true, AwayAction::kQuit},
      {true, true, AwayAction::kQuit},
      {true, false, AwayAction::kKeepWorking},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.autopilot << c.noBackground);
    EXPECT_EQ(actWhenAway(c.autopilot, c.noBackground), c.want);
  }
}

// A stand-in for the event hub and the rest of the program, with shortened timings.
class PresenceWatchTest : public ::testing::Test {
 protected:
  // Sets every hook, since the watch calls them without checking and an empty std::function would
  // throw. At a 10 ms tick the limits are 8, 25 and 40 ticks long.
  PresenceWatchTest() {
    pace_.tick = 10ms;
    pace_.idleLimit = 80ms;
    pace_.fallbackIdleLimit = 250ms;
    pace_.neverConnectedLimit = 400ms;
    hooks_.clientCount = [this] { return clients_.load(); };
    hooks_.lastClientLeft = [this] {
      std::lock_guard lock(mu_);
      return lastLeft_;
    };
    hooks_.hasActiveAutopilot = [this] { return autopilot_.load(); };
    hooks_.noBackground = [this] { return noBackground_.load(); };
    // Records the time instead of ending anything, so tests can measure the wait and count the
    // requests.
    hooks_.requestQuit = [this] {
      std::lock_guard lock(mu_);
      quits_.push_back(Clock::now());
    };
    hooks_.notify = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      notices_.push_back(text);
    };
  }
  ~PresenceWatchTest() override {
    cancel_();
    // Some tests join the thread themselves; joining it a second time would throw.
    if (watch_.joinable()) watch_.join();
  }

  void start() {
    started_ = Clock::now();
    watch_ = std::thread([this] { watchPresence(ctx_, hooks_, flags_, pace_); });
  }
  void connect() { ++clients_; }
  // The count and the time change under the lock that the lastClientLeft hook also takes. A watch
  // that already sees zero clients therefore waits for the new time; with the old one it could
  // take the page for long gone and quit early.
  void leave() {
    std::lock_guard lock(mu_);
    --clients_;
    lastLeft_ = Clock::now();
  }
  size_t quits() {
    std::lock_guard lock(mu_);
    return quits_.size();
  }
  Clock::time_point quitTime() {
    std::lock_guard lock(mu_);
    // Throws when no quit was recorded, so callers first wait for quits() to rise.
    return quits_.at(0);
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }

  PresencePace pace_;
  PresenceHooks hooks_;
  WindowFlags flags_;
  std::atomic<int> clients_{0};
  std::atomic<bool> autopilot_{false};
  std::atomic<bool> noBackground_{false};
  std::mutex mu_;
  Clock::time_point lastLeft_ = Clock::now();  // guarded by mu_
  std::vector<Clock::time_point> quits_;       // guarded by mu_
  std::vector<std::string> notices_;           // guarded by mu_
  Clock::time_point started_;
  // Must stay above ctx_ and cancel_, which are initialized from it.
  WithCancel cancel0_ = withCancel(Context::background());
  Context ctx_ = cancel0_.ctx;
  CancelFn cancel_ = cancel0_.cancel;
  std::thread watch_;
};

TEST_F(PresenceWatchTest, QuitsOnceTheLastPageHasBeenGoneForTheLimit) {
  start();
  connect();
  // Without this wait the page could come and go between two ticks. clientSeen would stay false,
  // and the 400 ms limit would apply instead of the 80 ms one.
  ASSERT_TRUE(waitUntil([&] { return flags_.clientSeen.load(); }));
  // Longer than the 80 ms idle limit, so only the connected page can be holding the quit back.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(quits(), 0u) << "a connected page keeps the program up";
  // Taken before leave() stores its own time, so the measured gap cannot come out shorter than the
  // one the watch saw.
  auto left = Clock::now();
  leave();
  ASSERT_TRUE(waitUntil([&] { return quits() > 0; }));
  EXPECT_GT(quitTime() - left, pace_.idleLimit);
  watch_.join();  // the watch ends after asking to quit
  EXPECT_EQ(quits(), 1u);
  EXPECT_TRUE(notices().empty());
}

TEST_F(PresenceWatchTest, FallbackWindowWaitsLonger) {
  flags_.windowFallback = true;
  start();
  connect();
  ASSERT_TRUE(waitUntil([&] { return flags_.clientSeen.load(); }));
  auto left = Clock::now();
  leave();
  ASSERT_TRUE(waitUntil([&] { return quits() > 0; }));
  EXPECT_GT(quitTime() - left, pace_.fallbackIdleLimit);
}

TEST_F(PresenceWatchTest, APageThatNeverConnectsEndsTheProgramLater) {
  start();
  ASSERT_TRUE(waitUntil([&] { return quits() > 0; }));
  // Reaching the limit exactly is enough here, hence "at least" and not "more than" as in the idle
  // tests.
  EXPECT_GE(quitTime() - started_, pace_.neverConnectedLimit);
  EXPECT_FALSE(flags_.clientSeen);
}

TEST_F(PresenceWatchTest, NeverQuitsWhileTheBrowserRuns) {
  flags_.windowRunning = true;
  start();
  connect();
  std::this_thread::sleep_for(30ms);
  leave();
  // 600 ms in all, past each of the three limits, so the running browser is the only thing
  // preventing a quit.
  std::this_thread::sleep_for(pace_.neverConnectedLimit + 200ms);
  EXPECT_EQ(quits(), 0u);
  // The window closes: from now on the idle limit applies.
  flags_.windowRunning = false;
  // The page has been gone for at least 600 ms, far over 80 ms, so the first tick that sees the
  // flag cleared asks to quit.
  ASSERT_TRUE(waitUntil([&] { return quits() > 0; }));
}

TEST_F(PresenceWatchTest, AnActiveMissionKeepsTheProgramUpWithOneNotice) {
  autopilot_ = true;
  start();
  connect();
  ASSERT_TRUE(waitUntil([&] { return flags_.clientSeen.load(); }));
  leave();
  ASSERT_TRUE(waitUntil([&] { return !notices().empty(); }));
  // Twenty more ticks that all find the program away: a notice sent per tick would show up in the
  // list.
  std::this_thread::sleep_for(20 * pace_.tick);
  EXPECT_EQ(quits(), 0u);
  EXPECT_EQ(notices(), std::vector<std::string>{std::string(kAwayNotice)});
  // The mission ends: the next tick ends the program, without another notice.
  autopilot_ = false;
  ASSERT_TRUE(waitUntil([&] { return quits() > 0; }));
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(PresenceWatchTest, NoBackgroundQuitsDespiteAnActiveMission) {
  autopilot_ = true;
  noBackground_ = true;
  start();
  connect();
  ASSERT_TRUE(waitUntil([&] { return flags_.clientSeen.load(); }));
  leave();
  ASSERT_TRUE(waitUntil([&] { return quits() > 0; }));
  // The quit branch returns before the notice is reached.
  EXPECT_TRUE(notices().empty());
}

TEST_F(PresenceWatchTest, TurningNoBackgroundOnLaterEndsTheProgram) {
  autopilot_ = true;
  start();
  connect();
  ASSERT_TRUE(waitUntil([&] { return flags_.clientSeen.load(); }));
  leave();
  ASSERT_TRUE(waitUntil([&] { return !notices().empty(); }));
  // The setting is read again on each tick that finds the program away, so a change takes effect
  // while the watch runs.
  noBackground_ = true;
  ASSERT_TRUE(waitUntil([&] { return quits() > 0; }));
}

TEST_F(PresenceWatchTest, EndsWithItsContext) {
  start();
  cancel_();
  // Returns soon only because of the cancel; otherwise the watch would run to the 400 ms limit and
  // record a quit.
  watch_.join();
  EXPECT_EQ(quits(), 0u);
}

}  // namespace
}  // namespace tavrin
