// The tool table: every built-in agent tool, assembled once at program initialisation in a fixed
// order and never changed afterwards. The core rows come from this area (core_tools.h); the
// areas above it hand their rows in through ToolRows, which the program fills at initialisation.
// Thread-safe after assembleTools has run: the table is only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tools/tool.h"

namespace tavrin {

// The rows of the areas above tools, each list as its owner returns it. Lists not built yet stay
// empty. The table puts them in its fixed order, whatever order they are filled in.
struct ToolRows {
  std::vector<ToolDef> business;    // send_text ... money_report
  std::vector<ToolDef> images;      // generate_image, make_print_file, make_mockup
  std::vector<ToolDef> videos;      // make_videos
  std::vector<ToolDef> sites;       // build_website
  std::vector<ToolDef> launch;      // launch_business
  std::vector<ToolDef> growth;      // grow_catalog ... publish_site
  std::vector<ToolDef> moreGrowth;  // find_customers ... business_review
  std::vector<ToolDef> ceo;         // connect_sales, company_history
  std::vector<ToolDef> siteEdit;    // edit_site
  std::vector<ToolDef> plan;        // update_plan, always the last row
};

// The names of the whole table in its fixed order (37 rows). The rows present keep this order.
const std::vector<std::string_view>& toolTableOrder();

// Builds the table: the core rows, then the lists of `more` in the order of ToolRows. A row whose
// name an earlier row already has is left out (and logged). Called once, before start-up; a later
// call replaces the table (tests only: no turn may run meanwhile).
void assembleTools(ToolRows more = {});

// The table in its fixed order; empty before assembleTools.
const std::vector<ToolDef>& builtinTools();

// The row with exactly this name, or null, whatever the settings say: for reading a row's
// description or risk. Whatever runs a row by name takes it from activeTool. The pointer stays
// valid while the table stands.
const ToolDef* toolByName(std::string_view name);

// The row a call by this name may run: as toolByName, but null for a row of risk "net" while the
// setting internet_tools is off (read at every call), so such a call answers as an unknown tool.
const ToolDef* activeTool(std::string_view name);

// A copy of the table in its order without the rows of risk "net", unless the setting
// internet_tools is on (read at every call). Never fails.
std::vector<ToolDef> activeBuiltins();

}  // namespace tavrin
