#include "missions/pacing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "agent/agent_hooks.h"
#include "agent/request/owner_text.h"
#include "base/clock.h"
#include "base/ids.h"
#include "chat/store.h"
#include "missions/posts.h"
#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr std::time_t kPaceNow = 1'797'186'600;

class Pacing : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    resetPostsForTest();
    setAgentHooks({.ownerText = [this](std::string t) {
      std::lock_guard lock(mu_);
      texts_.push_back(std::move(t));
    }});
  }
  void TearDown() override {
    setAgentHooks({});
    resetPostsForTest();
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

  TestClock clock_{kPaceNow};
  ScopedTestClock useClock_{clock_};
  std::mutex mu_;
  std::vector<std::string> texts_;
};

TEST_F(Pacing, DelaysByPace) {
  struct Case {
    const char* pace;
    std::chrono::seconds task, cycle;
  };
  const std::vector<Case> cases = {
      {"steady", 8s, 3min}, {"gentle", 10min, 2h}, {"nonstop", 3s, 20s},
      {"Steady", 8s, 3min}, {"", 8s, 3min},        {"fast", 8s, 3min},
  };
  const char* was = std::getenv("TAVRIN_TEST_PACE");
  const std::optional<std::string> old = was ? std::optional<std::string>(was) : std::nullopt;
  ::unsetenv("TAVRIN_TEST_PACE");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pace);
    EXPECT_EQ(paceDelay(c.pace, false), c.task);
    EXPECT_EQ(paceDelay(c.pace, true), c.cycle);
  }
  ::setenv("TAVRIN_TEST_PACE", "1", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pace);
    EXPECT_EQ(paceDelay(c.pace, false), 2s);
    EXPECT_EQ(paceDelay(c.pace, true), 2s);
  }
  if (old) {
    ::setenv("TAVRIN_TEST_PACE", old->c_str(), 1);
  } else {
    ::unsetenv("TAVRIN_TEST_PACE");
  }
}

TEST_F(Pacing, DurationText) {
  EXPECT_EQ(durationText(0s), "0s");
  EXPECT_EQ(durationText(8s), "8s");
  EXPECT_EQ(durationText(15min), "15m0s");
  EXPECT_EQ(durationText(3min + 20s), "3m20s");
  EXPECT_EQ(durationText(1h), "1h0m0s");
  EXPECT_EQ(durationText(6h), "6h0m0s");
  EXPECT_EQ(durationText(2h + 1min + 1s), "2h1m1s");
}

TEST_F(Pacing, BacksOffAndTellsTheOwnerOnce) {
  Chat chat{.id = newID(), .title = "shop", .created = 1};
  ASSERT_TRUE(saveChat(chat));
  Mission m{
      .id = "m1", .goal = "g", .name = "shop", .status = MissionStatus::kRunning, .chat = chat.id};
  struct Case {
    int64_t fails;
    const char* backoff;
    std::chrono::seconds after;
  };
  const std::vector<Case> cases = {
      {4, "15m0s", 15min}, {5, "30m0s", 30min}, {6, "1h0m0s", 1h},
      {9, "6h0m0s", 6h},   {12, "6h0m0s", 6h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fails);
    m.fails = c.fails;
    m.next_at = kPaceNow + 120;  // the caller's pause, replaced
    if (selfHeal(m)) selfHealNotice(m);
    EXPECT_EQ(m.next_at, kPaceNow + c.after.count());
    ASSERT_FALSE(m.log.empty());
    EXPECT_EQ(m.log.back().text, fmt::format("Hit {} problems in a row — retrying in {} "
                                             "(self-healing).",
                                             c.fails, c.backoff));
  }
  EXPECT_EQ(texts(), std::vector<std::string>{
                         "⚠ shop hit a few errors in a row. I'll keep retrying on my own (next in "
                         "15m0s). Check the Missions panel if it keeps happening."});
  flushPosts();
  auto stored = loadChat(chat.id);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->messages.size(), 1u);
  EXPECT_EQ(
      stored->messages[0].content,
      "🤖 **Zivudirad** · ⚠️ Hit a few errors in a row — I'll retry by myself in 15m0s "
      "and "
      "keep going.");
}

TEST_F(Pacing, GivesUpTasksStartedMoreThanOnce) {
  Mission m{.id = "m1", .name = "p", .status = MissionStatus::kPlanning, .fails = 5};
  m.tasks = {{.id = "a", .status = TaskStatus::kTodo, .attempts = 2},
             {.id = "b", .status = TaskStatus::kTodo, .attempts = 1},
             {.id = "c", .status = TaskStatus::kTodo},
             {.id = "d", .status = TaskStatus::kDoing, .attempts = 3},
             {.id = "e", .status = TaskStatus::kWaiting, .attempts = 2}};
  EXPECT_FALSE(selfHeal(m));
  std::vector<std::string> statuses;
  for (const auto& t : m.tasks) statuses.push_back(std::string(t.status.text()));
  EXPECT_EQ(statuses, (std::vector<std::string>{"failed", "todo", "todo", "doing", "waiting"}));
}

TEST_F(Pacing, LeavesOtherMissionsAlone) {
  struct Case {
    const char* status;
    int64_t fails;
  };
  const std::vector<Case> cases = {
      {"paused", 9}, {"stopped", 4}, {"done", 6}, {"running", 3}, {"planning", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Mission m{.id = "m1",
              .name = "p",
              .status = Word<MissionStatus>::parse(c.status),
              .fails = c.fails,
              .next_at = 7};
    m.tasks = {{.id = "a", .status = TaskStatus::kTodo, .attempts = 2}};
    EXPECT_FALSE(selfHeal(m));
    EXPECT_EQ(m.next_at, 7);
    EXPECT_TRUE(m.log.empty());
    EXPECT_EQ(m.tasks[0].status.text(), "todo");
  }
  EXPECT_TRUE(texts().empty());
}

}  // namespace
}  // namespace tavrin
