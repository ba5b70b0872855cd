// The planner's requests to the model, and how a user's turn preempts them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "missions/planner.h"
#include "tests/support/planner_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(Planner, RequestCarriesGoalMoneyIdeasAndLessons) {
  ASSERT_TRUE(addLedger({.amount = 25, .category = "sales", .note = "two candles"}));
  ASSERT_TRUE(addLedger({.amount = -10, .category = "ads", .note = "flyers"}));
  ASSERT_TRUE(addLessons({"Check that a folder exists before writing files into it."}, "you"));
  const std::string lessons = lessonsBlock();
  ASSERT_FALSE(lessons.empty());
  script({R"({"match":{"body_contains":"learns from every cycle"},"frames":[{"content":)" +
              toJSON(toJSON(Json{{"working", {"scented jars", "bundles"}},
                                 {"stop_doing", {"cold emails"}},
                                 {"try_next", {"a market stall"}}})) +
              "}]}",
          replyWith(plan("Grow", {planned("sales", "none")}))},
         false);
  Mission m = store({.autopilot = true, .cycle = 2});
  ASSERT_TRUE(updateMission(m.id, [](Mission& s) {
    s.ideas = {{.time = kNow - 60, .text = "try wax melts"}};
    s.tasks = {{.id = "a",
                .cycle = 2,
                .title = "Price",
                .agent = "operations",
                .status = TaskStatus::kDone,
                .result = "priced at $12"}};
  }));
  m = reload(m.id);
  planCycle(m);

  auto reqs = chatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& learn = reqs[0];
  EXPECT_EQ(learn["max_tokens"], 700);
  EXPECT_EQ(learn["messages"][0]["content"],
            "You are Tavrin, an autonomous CEO who learns from every cycle.");
  const std::string learnUser = learn["messages"][1]["content"];
  EXPECT_TRUE(learnUser.starts_with(
      std::string("Business: ") + kGoal +
      "\nReal money: revenue $25.00, costs $10.00\nRecent results:\n"
      "- [done · operations · Price] priced at $12\n\nNotebook:\n# p\n\n## Notes\n\n"
      "As the CEO, extract short, specific learnings"))
      << learnUser;
  EXPECT_EQ(learn["response_format"]["json_schema"]["schema"], learningsSchema());

  const std::string line =
      "Learnings after cycle 2 — working: scented jars; bundles | stop: cold emails | try: a "
      "market stall";
  const Json& req = reqs[1];
  EXPECT_EQ(req["max_tokens"], 2500);
  EXPECT_EQ(req["response_format"]["json_schema"]["schema"], planSchema());
  const std::string system = req["messages"][0]["content"];
  EXPECT_EQ(system, plannerInstructions() + "\n\n" + lessons);
  const std::string user = req["messages"][1]["content"];
  EXPECT_TRUE(user.starts_with(
      std::string("Mission goal: ") + kGoal +
      "\nProject folder: Projects/p (notebook: Projects/p/NOTEBOOK.md)\nCycle about to start: 3\n"
      "Autopilot (never stop, keep growing): true\n"
      "Money so far: revenue $25.00, costs $10.00, profit $15.00\n"
      "\nOWNER'S IDEAS & INSTRUCTIONS (top priority — build the next cycle around the newest ones "
      "unless already done):\n- [Dec 13 18:29] try wax melts\n\nRecent results:\n"
      "- [done · operations · Price] priced at $12\n\nNotebook (latest part):\n# p\n\n## Notes\n"
      "- Dec 13 18:30 — " +
      line + "\n\n\nPlan the next cycle."))
      << user;
  EXPECT_TRUE(user.ends_with("(improve, expand, find customers, optimize profit)."));

  EXPECT_NE(readText(at("Projects/p/NOTEBOOK.md")).find("- Dec 13 18:30 — " + line + "\n"),
            std::string::npos);
  EXPECT_NE(readText(home_.path("company/HISTORY.md")).find("- 2026-12-13 18:30 — p — " + line),
            std::string::npos);
  Mission got = reload(m.id);
  EXPECT_EQ(got.cycle, 3);
  EXPECT_EQ(got.status.text(), "running");
  EXPECT_EQ(texts(), std::vector<std::string>{std::string("🔁 ") + kGoal + " — cycle 3\nGrow\n" +
                                              ledgerSummary()});
}

TEST_F(Planner, RequestOfAnOddCycleHasNoReview) {
  script({replyWith(plan("Go", {planned("core", "none")}))});
  for (int64_t cycle : {0, 1, 3}) {
    SCOPED_TRACE(cycle);
    fake_.http().clearRecord();
    script({replyWith(plan("Go", {planned("core", "none")}))});
    Mission m = store({.cycle = cycle});
    planCycle(m);
    auto reqs = chatRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["max_tokens"], 2500);
    EXPECT_EQ(reqs[0]["messages"][0]["content"], plannerInstructions());  // no lessons yet
  }
}

TEST_F(Planner, PreemptedPlanStaysPlanning) {
  script({R"({"frames":[{"hang":true}]})"});
  Mission m = store({.autopilot = true, .cycle = 1, .fails = 2, .next_at = kNow - 30});
  std::thread planner([&] { planCycle(m); });
  ASSERT_TRUE(waitUntil([&] { return chatRequests().size() == 1; }));
  const auto at = std::chrono::steady_clock::now();
  onUserTurn(true);
  // The request hangs for ever unless the turn drops it; a busy machine may take a while to.
  EXPECT_TRUE(waitUntil([&] { return firstChatRequest().clientGone; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - at, 10s);
  planner.join();
  onUserTurn(false);
  Mission got = reload(m.id);
  EXPECT_EQ(got.status.text(), "planning");
  EXPECT_EQ(got.fails, 2);
  EXPECT_EQ(got.next_at, kNow - 30);
  EXPECT_EQ(got.cycle, 1);
  EXPECT_TRUE(got.tasks.empty());
  EXPECT_TRUE(texts().empty());
}

TEST_F(Planner, PreemptionSparesTheReviewOfLearnings) {
  route([](const Json& body, uint64_t seq) {
    const std::string system = body["messages"][0]["content"];
    if (system.find("learns from every cycle") != std::string::npos) {
      // A user turn starts while the review waits for its answer.
      onUserTurn(true);
      return content(Json{{"working", {"w"}}, {"stop_doing", {"s"}}, {"try_next", {"t"}}}, body,
                     seq);
    }
    return content(plan("Next", {planned("core", "none")}), body, seq);
  });
  Mission m = store({.cycle = 2});
  planCycle(m);
  onUserTurn(false);
  EXPECT_NE(readText(at("Projects/p/NOTEBOOK.md"))
                .find("Learnings after cycle 2 — working: w | stop: s | try: t"),
            std::string::npos);
  EXPECT_FALSE(firstChatRequest().clientGone);
  Mission got = reload(m.id);
  EXPECT_EQ(got.cycle, 3);
  EXPECT_EQ(got.status.text(), "running");
}

}  // namespace
}  // namespace tavrin
