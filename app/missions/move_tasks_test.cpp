#include "missions/move_tasks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

Mission missionWith(std::vector<MTask> tasks) {
  return {.id = "m1",
          .goal = "g",
          .name = "p",
          .status = MissionStatus::kPlanning,
          .tasks = std::move(tasks)};
}

MTask open(std::string tool, std::string status) {
  return {.id = "x",
          .cycle = 1,
          .status = Word<TaskStatus>::parse(std::move(status)),
          .tool = std::move(tool)};
}

std::vector<std::string> tools(const std::vector<MTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.tool);
  return out;
}

TEST(Playbook, MustJSONSortsKeysAtEveryDepth) {
  Json v = Json::parse(R"({"z":1,"a":{"y":[{"b":2,"a":1}],"x":null},"m":"<&>"})");
  EXPECT_EQ(mustJSON(v), R"({"a":{"x":null,"y":[{"a":1,"b":2}]},"m":"\u003c\u0026\u003e","z":1})");
  EXPECT_EQ(mustJSON(Json::object()), "{}");
  EXPECT_EQ(mustJSON(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(Playbook, MkMoveFillsAMoveTask) {
  struct Case {
    const char* tool;
    int64_t count;
    const char* args;
  };
  const std::vector<Case> cases = {
      {"grow_catalog", 3, R"({"count":3,"project":"p"})"},
      {"pricing_plan", 5, R"({"project":"p"})"},  // only grow_catalog carries a count
      {"business_review", 0, R"({"project":"p"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    MTask t = mkMove("p", 4, "designer", "Expand", c.tool, c.count);
    EXPECT_EQ(t.id.size(), 16u);
    EXPECT_EQ(t.cycle, 4);
    EXPECT_EQ(t.agent, "designer");
    EXPECT_EQ(t.title, "Expand");
    EXPECT_EQ(t.status.text(), "todo");
    EXPECT_EQ(t.tool, c.tool);
    EXPECT_EQ(t.args, c.args);
    EXPECT_EQ(t.instructions, std::string("Call ") + c.tool + " with " + c.args +
                                  " now, then report the result in 2 lines.");
    EXPECT_TRUE(t.result.empty() && t.chat_id.empty() && t.attempts == 0 && t.started == 0);
  }
  EXPECT_NE(mkMove("p", 1, "core", "a", "b", 0).id, mkMove("p", 1, "core", "a", "b", 0).id);
}

TEST(Playbook, RotationRowsFollowTheCycle) {
  struct Case {
    int64_t cycle;
    std::vector<std::string> tools;
  };
  const std::vector<Case> cases = {
      {1, {"business_review", "find_customers", "improve_site", "ad_campaign"}},
      {2, {"business_review", "grow_catalog", "content_pack", "pricing_plan"}},
      {3, {"business_review", "investor_pitch", "improve_site", "find_customers"}},
      {4, {"business_review", "grow_catalog", "publish_site", "content_pack"}},
      {5, {"business_review", "find_customers", "improve_site", "ad_campaign"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cycle);
    auto tasks = rotationTasks(missionWith({}), c.cycle);
    EXPECT_EQ(tools(tasks), c.tools);
    for (const auto& t : tasks) EXPECT_EQ(t.cycle, c.cycle);
    EXPECT_EQ(tasks[0].agent, "core");
    EXPECT_EQ(tasks[0].title, "Business review & self-check");
    EXPECT_EQ(tasks[0].args, R"({"project":"p"})");
  }
  auto four = rotationTasks(missionWith({}), 4);
  EXPECT_EQ(four[1].args, R"({"count":2,"project":"p"})");
  EXPECT_EQ(four[1].title, "Expand the line");
  EXPECT_EQ(four[1].agent, "designer");
  EXPECT_EQ(four[2].title, "Re-publish the updated store (asks you)");
}

TEST(Playbook, RowsHoldTheMovesOfTheirCycle) {
  struct Move {
    std::string agent, title, tool;
    int64_t count;
  };
  const std::vector<std::vector<Move>> rows = {
      {{"marketer", "Find customers & draft outreach", "find_customers", 0},
       {"developer", "Improve the website", "improve_site", 0},
       {"marketer", "Plan ad tests", "ad_campaign", 0}},
      {{"designer", "New drop: more products", "grow_catalog", 2},
       {"marketer", "Content for the new drop", "content_pack", 0},
       {"operations", "Update pricing", "pricing_plan", 0}},
      {{"core", "Prepare the funding pack", "investor_pitch", 0},
       {"developer", "Improve the website", "improve_site", 0},
       {"marketer", "Find more customers", "find_customers", 0}},
      {{"designer", "Expand the line", "grow_catalog", 2},
       {"developer", "Re-publish the updated store (asks you)", "publish_site", 0},
       {"marketer", "Fresh week of content", "content_pack", 0}},
  };
  ASSERT_EQ(growthPlaybook().size(), rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(rows[r][i].title);
      const PlaybookMove& got = growthPlaybook()[r][i];
      EXPECT_EQ(got.agent, rows[r][i].agent);
      EXPECT_EQ(got.title, rows[r][i].title);
      EXPECT_EQ(got.tool, rows[r][i].tool);
      EXPECT_EQ(got.count, rows[r][i].count);
      // The task a cycle of this row makes of the move.
      const MTask t = rotationTasks(missionWith({}), static_cast<int64_t>(r) + 1).at(i + 1);
      EXPECT_EQ(t.agent, rows[r][i].agent);
      EXPECT_EQ(t.title, rows[r][i].title);
      EXPECT_EQ(t.tool, rows[r][i].tool);
    }
  }
}

TEST(Playbook, OpenMovesAreNotRepeated) {
  struct Case {
    const char* name;
    std::vector<MTask> tasks;
    std::vector<std::string> tools;
  };
  const std::vector<Case> cases = {
      {"waiting blocks",
       {open("find_customers", "waiting")},
       {"business_review", "improve_site", "ad_campaign"}},
      {"todo and doing block",
       {open("improve_site", "todo"), open("ad_campaign", "doing")},
       {"business_review", "find_customers"}},
      {"done and failed do not",
       {open("find_customers", "done"), open("improve_site", "failed"),
        open("ad_campaign", "skipped")},
       {"business_review", "find_customers", "improve_site", "ad_campaign"}},
      {"the review is always added",
       {open("business_review", "todo")},
       {"business_review", "find_customers", "improve_site", "ad_campaign"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools(rotationTasks(missionWith(c.tasks), 1)), c.tools);
  }
}

}  // namespace
}  // namespace tavrin
