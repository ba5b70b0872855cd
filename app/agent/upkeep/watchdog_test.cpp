#include "agent/upkeep/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_hooks.h"
#include "agent/request/agent_pace.h"
#include "agent/request/growth_state.h"
#include "agent/request/owner_text.h"
#include "base/clock.h"
#include "http/event_hub.h"
#include "http/state_broadcast.h"
#include "tests/support/engine_fixtures.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// The process-wide engine running the fake model server as a real child, with the watchdog as
// its crash hook, a short restart delay and the growth clock in the test's hands.
class WatchdogTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    chatEngine().setHardwareForTest(testHardware());
    chatEngine().setCrashHook([] { watchdogRestart(); });
    setAgentHooks({.ownerText = [this](std::string text) {
      std::lock_guard lock(mu_);
      texts_.push_back(std::move(text));
    }});
    AgentPace pace;
    pace.watchdogDelay = 10ms;
    setAgentPaceForTest(pace);
    setStateSource([] { return Json{{"probe", true}}; });
    events_ = eventHub().subscribe();
  }
  void TearDown() override {
    eventHub().unsubscribe(events_);
    chatEngine().setCrashHook(nullptr);
    chatEngine().Stop();
    chatEngine().setHardwareForTest(std::nullopt);
    setAgentHooks({});
    setStateSource(nullptr);
    setAgentPaceForTest(AgentPace());
    EngineTest::TearDown();
  }

  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // Kills the running server as a crash would; returns its pid.
  int crash() {
    int pid = chatEngine().pidForTest();
    EXPECT_NE(pid, 0);
    if (pid != 0) killNow(pid);
    return pid;
  }
  // True once another server than `old` is ready.
  bool restartedAfter(int old) {
    return waitUntil([&] {
      int pid = chatEngine().pidForTest();
      return pid != 0 && pid != old && chatEngine().status() == "ready";
    });
  }
  int stateEvents() {
    while (auto e = events_->tryRecv()) {
      auto j = parseJSON((*e)->json());
      if (j && (*j)["kind"] == "state") ++states_;
    }
    return states_;
  }

  TestClock clock_{1'900'000'000};
  ScopedTestClock useClock_{clock_};
  std::shared_ptr<EventHub::Queue> events_;
  int states_ = 0;
  std::mutex mu_;
  std::vector<std::string> texts_;  // guarded by mu_
};

TEST_F(WatchdogTest, RestartsThreeTimesInHalfAnHourThenTellsTheOwner) {
  ASSERT_TRUE(chatEngine().Start(Context()));
  const uint64_t crashes = chatEngine().crashCount();
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    clock_.advance(std::chrono::seconds(60));
    int old = crash();
    ASSERT_TRUE(restartedAfter(old)) << chatEngine().status();
    // What a turn reads to tell a restart from a dropped stream.
    EXPECT_EQ(chatEngine().crashCount(), crashes + i);
    EXPECT_EQ(loadGrow().restarts.size(), static_cast<size_t>(i));
    EXPECT_TRUE(waitUntil([&] { return stateEvents() >= i; }));
  }
  const int64_t now = clock_.unixSeconds();
  EXPECT_EQ(loadGrow().restarts, (std::vector<int64_t>{now - 120, now - 60, now}));
  EXPECT_EQ(logCount("[watchdog] restarting engine"), 3);

  // The fourth crash within the half hour: the owner hears of it, the server stays down.
  clock_.advance(std::chrono::seconds(60));
  crash();
  ASSERT_TRUE(waitUntil([&] { return texts().size() == 1; }));
  EXPECT_EQ(texts()[0],
            "⚠ Tavrin's brain keeps crashing — open Tavrin on the PC to check Settings → Brain.");
  // The decision is made before the hook returns, so nothing is on its way.
  EXPECT_EQ(chatEngine().status(), "error");
  EXPECT_EQ(chatEngine().pidForTest(), 0);
  EXPECT_EQ(loadGrow().restarts.size(), 3u);

  // With the clock half an hour on, a crash is restarted again.
  clock_.advance(std::chrono::seconds(1800));
  ASSERT_TRUE(chatEngine().Start(Context()));
  int old = crash();
  ASSERT_TRUE(restartedAfter(old));
  EXPECT_EQ(loadGrow().restarts.size(), 4u);
  EXPECT_EQ(texts().size(), 1u);
}

}  // namespace
}  // namespace tavrin
