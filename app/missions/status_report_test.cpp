#include "missions/status_report.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(StatusReport, NewestFourMissionsAndTheWaitingApprovals) {
  EXPECT_EQ(statusReportOf({}, 3),
            "No missions yet. Text me a goal, e.g. \"start a T-shirt business\".");
  std::vector<Mission> missions;
  for (const char* goal :
       {"sell shirts", "write a book", "grow the shop", "open a cafe", "fifth"}) {
    missions.push_back({.goal = goal, .status = "running"});
  }
  missions[1].status = "paused";
  missions[2].goal = std::string(70, 'g');
  EXPECT_EQ(statusReportOf(missions, 0),
            "🎯 sell shirts — running\n🎯 write a book — paused\n🎯 " + std::string(60, 'g') +
                "\n…[truncated 10 chars] — running\n🎯 open a cafe — running");
  EXPECT_TRUE(statusReportOf(missions, 2)
                  .ends_with("running\n🔐 2 action(s) waiting for your OK — text \"approvals\"."));
  // Nothing to report gives the no-missions text, also with an empty store.
  EXPECT_TRUE(statusReport().starts_with("No missions yet."));
}

}  // namespace
}  // namespace tavrin
