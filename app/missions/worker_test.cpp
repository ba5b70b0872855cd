#include "missions/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "agent/request/user_first.h"
#include "base/clock.h"
#include "base/ids.h"
#include "base/log.h"
#include "missions/books/mission_pace.h"
#include "missions/mission.h"
#include "missions/runner.h"
#include "platform/store_io.h"
#include "tests/support/turn_fixture.h"
#include "tests/support/workspace_fixture.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The worker on the missions clock: each wait moves the clock on instead of sleeping (or part of
// the way, for a wake signal), and a stand-in move records when a step ran.
class MissionWorker : public WorkspaceTest {
 protected:
  struct Wait {
    milliseconds d;
    bool heedWake;
    int64_t at;  // Unix seconds when the wait began
  };

  void SetUp() override {
    WorkspaceTest::SetUp();
    resetTurnStateForTest();
    resetMissionStoreForTest();
    resetRunnerForTest();
    setLogFile(home_.path("test.log"));
    ::setenv("TAVRIN_ENGINE_URL", "http://127.0.0.1:1", 1);
    ToolRows rows;
    rows.growth.push_back(ToolDef{.name = "content_pack",
                                  .desc = "stand-in",
                                  .params = Json::object(),
                                  .risk = "memory",
                                  .run = [this](const Context&, const Args&) {
                                    std::lock_guard lock(mu_);
                                    steps_.push_back(missionNow());
                                    return ToolOutcome{.text = "packed", .ok = true};
                                  }});
    assembleTools(std::move(rows));
    start_ = clock_.unixSeconds();
  }
  void TearDown() override {
    setWorkerSeamsForTest({});
    ::unsetenv("TAVRIN_ENGINE_URL");
    assembleTools();
    resetUserFirstForTest();
    setLogFile("");
  }

  // Runs the worker until the clock passes `until` seconds after the start or `maxWaits` waits
  // were made. `wakeAfter`: every wait that heeds wake signals ends after this long instead.
  void run(int64_t until, size_t maxWaits = 100, std::optional<milliseconds> wakeAfter = {}) {
    WithCancel scope = withCancel(Context());
    setWorkerSeamsForTest(
        {.wait =
             [&](const Context&, milliseconds d, bool heedWake) {
               waits_.push_back({d, heedWake, clock_.unixSeconds()});
               clock_.advance(heedWake && wakeAfter ? std::min(d, *wakeAfter) : d);
               if (clock_.unixSeconds() - start_ >= until || waits_.size() >= maxWaits) {
                 scope.cancel();
               }
             },
         .kick = [&] { kicks_++; }});
    missionWorker(scope.ctx);
  }

  Mission plant(const std::string& status, int64_t nextAt, std::vector<std::string> statuses) {
    Mission m;
    m.id = newID();
    m.goal = "Sell candles";
    m.name = "p";
    m.status = Word<MissionStatus>::parse(status);
    m.pace = "gentle";
    m.next_at = nextAt;
    int i = 0;
    for (const auto& s : statuses) {
      m.tasks.push_back({.id = std::to_string(++i),
                         .title = "Pack " + std::to_string(i),
                         .agent = "marketer",
                         .status = Word<TaskStatus>::parse(s),
                         .tool = "content_pack"});
    }
    EXPECT_TRUE(saveMission(m));
    return m;
  }
  std::vector<int64_t> steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }

  TestClock clock_;
  ScopedTestClock use_{clock_};
  int64_t start_ = 0;
  std::vector<Wait> waits_;
  int kicks_ = 0;
  std::mutex mu_;
  std::vector<int64_t> steps_;
};

TEST_F(MissionWorker, NoMissionsWakesEvery20Seconds) {
  run(1000, 4);
  ASSERT_EQ(waits_.size(), 4u);
  for (const Wait& w : waits_) {
    EXPECT_EQ(w.d, 20s);
    EXPECT_TRUE(w.heedWake);
  }
  EXPECT_EQ(kicks_, 0);
  EXPECT_TRUE(steps().empty());
}

TEST_F(MissionWorker, MissionDueIn40SecondsIsSteppedAfterItNeverBefore) {
  const int64_t due = start_ + 40;
  plant("running", due, {"todo", "todo", "todo"});
  // Every other wake: a wake signal after 7 s.
  run(60, 100, 7s);
  const std::vector<int64_t> s = steps();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_GE(s[0], due);
  EXPECT_LE(s[0], due + 1);
  // The waits before the step were never longer than 20 s.
  for (const Wait& w : waits_) EXPECT_LE(w.d, 20s);
  EXPECT_GE(waits_.size(), 6u);
}

TEST_F(MissionWorker, UserTurn30SecondsAgoDelaysTheStepTo90SecondsOfQuiet) {
  onUserTurn(true);
  onUserTurn(false);
  clock_.setUnix(lastUserTurn() + 30);
  start_ = clock_.unixSeconds();
  plant("running", 0, {"todo", "todo"});
  run(120);
  const std::vector<int64_t> s = steps();
  ASSERT_FALSE(s.empty());
  EXPECT_GE(s[0], lastUserTurn() + 90);
  EXPECT_LE(s[0], lastUserTurn() + 91);
  bool quietWait = false;
  for (const Wait& w : waits_) quietWait |= !w.heedWake && w.d >= 58s && w.d <= 60s;
  EXPECT_TRUE(quietWait);
}

TEST_F(MissionWorker, RestartOpensWaitingAndDoingTasksAgain) {
  const Mission m = plant("paused", 0, {"waiting", "doing", "done", "failed", "todo"});
  run(0, 1);
  auto cur = loadMission(m.id);
  ASSERT_TRUE(cur);
  std::vector<std::string> statuses;
  for (const auto& t : cur->tasks) statuses.push_back(std::string(t.status.text()));
  EXPECT_EQ(statuses, (std::vector<std::string>{"todo", "todo", "done", "failed", "todo"}));
}

// A restart that cannot save the reopened tasks (a full disk) says so in the log, and the stored
// mission stays as it was.
TEST_F(MissionWorker, ARestartThatCannotReopenTheTasksSaysSo) {
  const Mission m = plant("paused", 0, {"waiting"});
  {
    WriteFaultForTest full(WriteStep::kWrite, missionPath(m.id), ENOSPC);
    run(0, 1);
  }
  EXPECT_EQ(loadMission(m.id)->tasks[0].status.text(), "waiting");
  EXPECT_NE(readText(home_.path("test.log"))
                .find("[missions] open tasks of \"" + m.id + "\" not started again: "),
            std::string::npos)
      << readText(home_.path("test.log"));
}

TEST_F(MissionWorker, PausedStoppedAndDoneMissionsAreNeverStepped) {
  for (const char* status : {"paused", "stopped", "done"}) plant(status, 0, {"todo"});
  run(1000, 5);
  EXPECT_TRUE(steps().empty());
  for (const Wait& w : waits_) EXPECT_EQ(w.d, 20s);
}

TEST_F(MissionWorker, NoEngineAddressOnlyKicksTheModelServer) {
  ::unsetenv("TAVRIN_ENGINE_URL");
  plant("running", 0, {"todo"});
  run(1000, 2);
  EXPECT_EQ(kicks_, 1);
  EXPECT_TRUE(steps().empty());
}

TEST_F(MissionWorker, NextDueTable) {
  clock_.setUnix(start_);
  EXPECT_EQ(nextDue(), 20s);
  plant("paused", start_ + 5, {"todo"});
  EXPECT_EQ(nextDue(), 20s);
  plant("running", start_ + 12, {"todo"});
  EXPECT_EQ(nextDue(), 12s);
  plant("planning", 0, {});
  EXPECT_EQ(nextDue(), 1s);
  // Half a second before the running one is due: the wait ends as its second begins.
  clock_.setUnix(start_ + 11);
  clock_.advance(500ms);
  EXPECT_EQ(nextDue(), 500ms);
}

// After a task the worker sleeps until the mission's next_at and steps at once: one wait of
// exactly the pause, none after it.
TEST_F(MissionWorker, SteppedWhenItsPauseEndsWithoutSlack) {
  clock_.setUnix(start_);
  const int64_t due = start_ + 3;
  plant("running", due, {"todo", "todo"});
  run(1000, 2);
  ASSERT_EQ(steps(), std::vector<int64_t>{due});
  ASSERT_GE(waits_.size(), 1u);
  EXPECT_EQ(waits_[0].d, 3s);
  EXPECT_TRUE(waits_[0].heedWake);
}

}  // namespace
}  // namespace tavrin
