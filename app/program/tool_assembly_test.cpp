// The tool table the program assembles keeps the table's fixed order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "program/app.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

// Each assembled row is looked up in the fixed order, and its position there may not be lower than
// that of the row before. Only the rows are looked up, so the order may name tools that the
// assembled table doesn't hold.
TEST(ProgramTools, AssembledRowsKeepTheFixedOrder) {
  assembleProgramTools();
  const auto& order = toolTableOrder();
  // Starting at 0 lets the first row stand at any position.
  size_t last = 0;
  for (const ToolDef& t : builtinTools()) {
    auto at = std::find(order.begin(), order.end(), t.name);
    // This has to stop the test: a position taken from end() would stand for no row and would
    // spoil the comparison for the rows after it.
    ASSERT_NE(at, order.end()) << t.name << " is not a row of the table";
    size_t pos = static_cast<size_t>(at - order.begin());
    EXPECT_GE(pos, last) << t.name << " is out of order";
    last = pos;
  }
  // The loop above passes on an empty table, and back() on an empty vector is undefined, so
  // emptiness is ruled out first.
  ASSERT_FALSE(builtinTools().empty());
  EXPECT_EQ(builtinTools().back().name, "update_plan");
  for (auto name : {"calculate", "remember", "forget"}) EXPECT_NE(toolByName(name), nullptr);
  // The business rows follow the core ones, in their order.
  std::vector<std::string> business;
  // Copying starts at send_text; from then on the list is not empty, so each later row is taken
  // too, whatever its name.
  for (const ToolDef& t : builtinTools()) {
    if (t.name == "send_text" || !business.empty()) business.push_back(t.name);
  }
  // The min keeps resize from padding a short list with empty strings, so a failure prints just
  // the rows that were found.
  business.resize(std::min<size_t>(business.size(), 6));
  EXPECT_EQ(business, (std::vector<std::string>{"send_text", "phone_setup", "start_mission",
                                                "mission_status", "record_money", "money_report"}));
}

TEST(ProgramTools, TheGrowthMovesFollowTheStoreMoves) {
  assembleProgramTools();
  const auto& rows = builtinTools();
  auto at = std::find_if(rows.begin(), rows.end(),
                         [](const ToolDef& t) { return t.name == "grow_catalog"; });
  ASSERT_NE(at, rows.end());
  // Nine rows counting grow_catalog itself. With fewer, at + 9 below would step past the end of
  // the table.
  ASSERT_GE(rows.end() - at, 9);
  std::vector<std::string> names;
  for (auto it = at; it != at + 9; ++it) names.push_back(it->name);
  EXPECT_EQ(names, (std::vector<std::string>{"grow_catalog", "content_pack", "pricing_plan",
                                             "publish_site", "find_customers", "ad_campaign",
                                             "investor_pitch", "improve_site", "business_review"}));
  struct Row {
    const char* name;
    const char* desc;
  };
  const Row more[] = {
      {"find_customers",
       "Find a launched brand's customers: buyer segments, specific communities/places "
       "(researched online when possible), collab targets, DM/email templates and a 7-day "
       "outreach plan — drafts only."},
      {"ad_campaign",
       "Plan paid ads for a launched brand: ad concepts per platform, targeting, and a test budget "
       "with break-even math (nothing is spent without approval)."},
      {"investor_pitch",
       "Prepare an honest investor/funding pack for a launched brand: one-pager, deck outline, "
       "ask, and funding options that fit (grants, crowdfunding, angels…)."},
      {"improve_site",
       "Improve a launched brand's website for conversion: sharper hero copy, new FAQ answers, a "
       "lookbook gallery, drop-alert CTA."},
      {"business_review",
       "The business checks itself: health score, what's working, prioritized fixes — and "
       "auto-fixes what it can (e.g. missing designs)."},
  };
  const Json project = {{"type", "string"},
                        {"description", "Project folder name (from launch_business)"}};
  for (const Row& r : more) {
    SCOPED_TRACE(r.name);
    const ToolDef* t = toolByName(r.name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->desc, r.desc);
    EXPECT_EQ(t->risk, "memory");
    EXPECT_FALSE(t->askFirst);
    EXPECT_EQ(t->params.at("type"), "object");
    // The project is the sole required parameter, so the focus of improve_site must stay optional.
    EXPECT_EQ(t->params.at("required"), Json::array({"project"}));
    // The properties are compared as a whole, so a parameter added to one of these tools fails
    // here until it is listed.
    Json props = {{"project", project}};
    if (std::string(r.name) == "improve_site") {
      props["focus"] = {{"type", "string"}, {"description", "Optional focus"}};
    }
    EXPECT_EQ(t->params.at("properties"), props);
  }
}

}  // namespace
}  // namespace tavrin
