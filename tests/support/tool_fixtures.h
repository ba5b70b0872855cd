// Stand-in tool rows for tests of the tool table and the tool lists built from it: every row the
// areas above the tools contribute, named as the table's fixed order says. Tests only.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/table/core_tools.h"
#include "tools/table/tool_table.h"

namespace tavrin {

inline ToolDef fakeToolRow(std::string_view name, std::string risk = "memory") {
  Json props = Json::object();
  props["what"] = prop("string", "What " + std::string(name) + " is asked to do");
  return {std::string(name), "Stand-in for " + std::string(name) + ". It answers ok.", obj(props),
          std::move(risk), [](const Context&, const Args&) {
            return ToolOutcome{"ok", true, std::nullopt};
          }};
}

// Every contributed list filled, in an order other than the table's, so that a test sees the
// table put them in place. publish_site has risk "net" as in the real table.
inline ToolRows allContributedRows() {
  auto rows = [](std::initializer_list<std::string_view> names) {
    std::vector<ToolDef> out;
    for (auto n : names) out.push_back(fakeToolRow(n, n == "publish_site" ? "net" : "memory"));
    return out;
  };
  ToolRows r;
  r.plan = rows({"update_plan"});
  r.ceo = rows({"connect_sales", "company_history"});
  r.business = rows({"send_text", "phone_setup", "start_mission", "mission_status", "record_money",
                     "money_report"});
  r.images = rows({"generate_image", "make_print_file", "make_mockup"});
  r.videos = rows({"make_videos"});
  r.sites = rows({"build_website"});
  r.launch = rows({"launch_business"});
  r.growth = rows({"grow_catalog", "content_pack", "pricing_plan", "publish_site"});
  r.moreGrowth =
      rows({"find_customers", "ad_campaign", "investor_pitch", "improve_site", "business_review"});
  r.siteEdit = rows({"edit_site"});
  return r;
}

// The table at its full size for request-building benchmarks: every contributed row stood in, the
// real plan row, and stand-ins for the core rows this binary does not build.
inline void assembleWholeToolTableForBench(std::vector<ToolDef> planRows) {
  ToolRows rows = allContributedRows();
  rows.plan = std::move(planRows);
  std::set<std::string> core;
  for (const auto& t : coreTools()) core.insert(t.name);
  for (auto n : {"roblox_docs", "list_dir", "read_file", "search_files", "write_file", "edit_file",
                 "run_command", "web_search", "fetch_url"}) {
    if (!core.contains(n)) rows.business.push_back(fakeToolRow(n));
  }
  assembleTools(std::move(rows));
}

}  // namespace tavrin
