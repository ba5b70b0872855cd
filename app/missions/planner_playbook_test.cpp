// The planner falls back on the growth playbook when a launched business's plan does not come.
#include <gtest/gtest.h>

#include "missions/planner.h"
#include "missions/runner.h"
#include "missions/worker.h"
#include "tests/support/planner_fixture.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

TEST_F(Planner, AnAnswerThatIsNotJSONTakesThePlaybook) {
  brand(true);
  script({R"({"frames":[{"content":"Sure! Next we should grow the candle line."}]})"});
  std::vector<MTask> last;
  for (const char* tool : {"business_review", "find_customers", "improve_site", "ad_campaign"}) {
    last.push_back({.id = newID(), .cycle = 1, .status = TaskStatus::kDone, .tool = tool});
  }
  Mission m = store({.autopilot = true, .cycle = 1, .tasks = last});
  planCycle(m);
  ASSERT_EQ(chatRequests().size(), 1u);
  Mission got = reload(m.id);
  EXPECT_EQ(got.status.text(), "running");
  EXPECT_EQ(got.cycle, 2);
  // The failed plan counts, and the playbook's cycle waits the pace's pause like any other.
  EXPECT_EQ(got.fails, 1);
  EXPECT_EQ(got.next_at, kNow + 180);
  EXPECT_EQ(got.summary, "Cycle 2: review, then grow (playbook).");
  ASSERT_EQ(got.tasks.size(), 8u);
  std::vector<std::string> added;
  for (size_t i = 4; i < got.tasks.size(); ++i) {
    EXPECT_EQ(got.tasks[i].status.text(), "todo");
    EXPECT_EQ(got.tasks[i].cycle, 2);
    added.push_back(sig(got.tasks[i]));
  }
  EXPECT_EQ(added, (std::vector<std::string>{R"(core business_review {"project":"p"})",
                                             R"(designer grow_catalog {"count":2,"project":"p"})",
                                             R"(marketer content_pack {"project":"p"})",
                                             R"(operations pricing_plan {"project":"p"})"}));
  EXPECT_EQ(got.log.back().text, "Cycle 2 planned from the growth playbook.");
}

// A launched business on Zivudirad whose model fails every plan: the mission worker runs it for
// an hour on the missions clock with stand-in growth moves that all succeed (as the real ones do
// on their fallbacks). Its cycles come no faster than the pace allows.
TEST_F(Planner, AFailingModelPlansNoMoreCyclesThanThePaceAllows) {
  using std::chrono::milliseconds;
  brand(true);
  engine(kUnreachable);
  resetRunnerForTest();
  std::mutex mu;
  int moves = 0, catalogue = 0;
  ToolRows rows;
  for (const char* name : {"grow_catalog", "content_pack", "pricing_plan", "publish_site",
                           "find_customers", "ad_campaign", "investor_pitch", "improve_site",
                           "business_review"}) {
    rows.growth.push_back(ToolDef{.name = name,
                                  .desc = "stand-in",
                                  .params = Json::object(),
                                  .risk = "memory",
                                  .run = [&, name = std::string(name)](const Context&, const Args&) {
                                    std::lock_guard lock(mu);
                                    ++moves;
                                    if (name == "grow_catalog") ++catalogue;
                                    return ToolOutcome{.text = "done", .ok = true};
                                  }});
  }
  assembleTools(std::move(rows));
  Mission m = store({.autopilot = true, .pace = "steady"});

  constexpr int64_t kHour = 3600;
  const int64_t start = clock_.unixSeconds();
  WithCancel scope = withCancel(Context());
  setWorkerSeamsForTest({.wait =
                             [&](const Context&, milliseconds d, bool) {
                               clock_.advance(d);
                               if (clock_.unixSeconds() - start >= kHour) scope.cancel();
                             },
                         .kick = [] {}});
  missionWorker(scope.ctx);
  setWorkerSeamsForTest({});
  assembleTools();

  Mission got = reload(m.id);
  // "steady" pauses 3 minutes between cycles: at most 20 in an hour after the first.
  EXPECT_GE(got.cycle, 2);
  EXPECT_LE(got.cycle, kHour / 180 + 1);
  std::lock_guard lock(mu);
  EXPECT_GT(moves, 0);
  // grow_catalog comes every other playbook cycle.
  EXPECT_LE(catalogue, got.cycle / 2 + 1);
}

}  // namespace
}  // namespace tavrin
