#include "missions/status_report.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(StatusReport, SummariesRunningTasksAndTheWaitingApprovals) {
  EXPECT_EQ(statusReportOf({}, 3),
            "No missions yet. Text me a goal, e.g. \"start a T-shirt business\".");
  Mission shop{.goal = "sell shirts",
               .status = MissionStatus::kRunning,
               .cycle = 2,
               .summary = "Price the shirts.\nThen post them."};
  shop.tasks = {{.title = "Prices", .status = TaskStatus::kDone},
                {.title = "Post", .agent = "marketer", .status = TaskStatus::kDoing},
                {.title = "Ads", .status = TaskStatus::kTodo}};
  Mission book{
      .goal = "write a book", .status = MissionStatus::kPaused, .summary = std::string(230, 's')};
  EXPECT_EQ(statusReportOf({shop, book}, 0),
            "🎯 sell shirts — running (cycle 2, 1/3 tasks)\n"
            "   Price the shirts. Then post them.\n"
            "   now: Post (marketer)\n"
            "🎯 write a book — paused (cycle 0, 0/0 tasks)\n"
            "   " +
                std::string(220, 's') + "\n…[truncated 10 chars]");
  EXPECT_TRUE(statusReportOf({book}, 2).ends_with(
      "chars]\n🔐 2 action(s) waiting for your OK — text \"approvals\"."));
}

// The phone's report has the model's words in plain text, read before the cut; the model's own
// report keeps them as written.
TEST(StatusReport, ThePhonesReportIsPlainText) {
  Mission shop{.goal = "sell **glow** shirts",
               .status = MissionStatus::kRunning,
               .summary = "## Plan\n- **Price** the shirts\n- Post in C# " + std::string(200, 'x')};
  shop.tasks = {{.title = "Post *now*", .agent = "marketer", .status = TaskStatus::kDoing}};
  EXPECT_EQ(statusReportOf({shop}, 0, true),
            "🎯 sell glow shirts — running (cycle 0, 0/1 tasks)\n"
            "   Plan - Price the shirts - Post in C# " +
                std::string(183, 'x') +
                "\n…[truncated 17 chars]\n"
                "   now: Post now (marketer)");
  EXPECT_TRUE(statusReportOf({shop}, 0).starts_with("🎯 sell **glow** shirts"));
}

}  // namespace
}  // namespace tavrin
