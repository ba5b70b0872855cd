/*
 * Checks the plan tool through its table row, as a caller would reach it: argument text is parsed,
 * handed to the row's run, and the reply compared word for word. The cases cover normal plans,
 * malformed input and a very long list, and a last test pins the row's name, risk and schema.
 */
#include "agent/loop/plan_tool.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// The checks in here hold for each case that uses it: even malformed steps must give an ok outcome
// without an error.
std::string runPlan(const std::string& args) {
  auto parsed = parseArgs(args);
  EXPECT_TRUE(parsed.has_value());
  ToolOutcome out = planTools().front().run(Context::background(), *parsed);
  EXPECT_TRUE(out.ok);
  EXPECT_FALSE(out.error.has_value());
  return out.text;
}

TEST(UpdatePlan, CountsDoneAndNamesTheNextStep) {
  struct Case {
    std::string args, want;
  };
  // A number as text empties the whole list (0/0), while a missing text or status keeps the step
  // and its place in the total.
  const Case cases[] = {
      {R"({"steps":[{"text":"A","status":"done"},{"text":"B","status":"active"},)"
       R"({"text":"C","status":"pending"}]})",
       "Plan updated (1/3 done). Next: B"},
      {R"({"steps":[{"text":"A","status":"done"},{"text":"B","status":"done"},)"
       R"({"text":"C","status":"done"}]})",
       "Plan complete (3/3). Give the user a crisp summary."},
      {R"({"steps":[]})", "Plan complete (0/0). Give the user a crisp summary."},
      {R"({})", "Plan complete (0/0). Give the user a crisp summary."},
      {R"({"steps":"A then B"})", "Plan complete (0/0). Give the user a crisp summary."},
      {R"({"steps":[{"text":"A","status":"Done"},{"text":"","status":"active"}]})",
       "Plan updated (0/2 done). Next: A"},
      {R"({"steps":[{"text":5,"status":"active"}]})",
       "Plan complete (0/0). Give the user a crisp summary."},
      {R"({"steps":[{"status":"active"},{"text":"B"}]})", "Plan updated (0/2 done). Next: B"},
      {R"({"steps":[{"status":"done"},{}]})",
       "Plan complete (1/2). Give the user a crisp summary."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(runPlan(c.args), c.want);
  }
}

TEST(UpdatePlan, ManyStepsAreCounted) {
  Json steps = Json::array();
  for (int i = 0; i < 10000; ++i) {
    // Indexes 0 to 2 are done, so the count is 3 and the first open step is "Step 3".
    steps.push_back(
        {{"text", "Step " + std::to_string(i)}, {"status", i < 3 ? "done" : "pending"}});
  }
  EXPECT_EQ(runPlan(toJSON(Json{{"steps", steps}})), "Plan updated (3/10000 done). Next: Step 3");
}

TEST(UpdatePlan, RowShape) {
  const ToolDef t = planTools().front();
  EXPECT_EQ(t.name, "update_plan");
  EXPECT_EQ(t.risk, "read");
  // Both levels are pinned: the list itself is required, and so are the two members of each step.
  EXPECT_EQ(t.params["required"], Json::array({"steps"}));
  EXPECT_EQ(t.params["properties"]["steps"]["items"]["required"], Json::array({"text", "status"}));
  EXPECT_EQ(t.params["properties"]["steps"]["items"]["properties"]["status"]["enum"],
            Json::array({"pending", "active", "done"}));
}

}  // namespace
}  // namespace tavrin
