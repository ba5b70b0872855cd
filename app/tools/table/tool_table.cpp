/*
 * Holds the one tool table and answers lookups in it. assembleTools sorts the core rows by the
 * fixed order, appends the contributed lists, drops repeated names and then swaps the result in.
 * The lookups scan that vector without a lock, so assembly must be over before other threads read.
 * The internet setting is not built into the table: activeTool and activeBuiltins apply it on each
 * call.
 */
#include "tools/table/tool_table.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "base/log.h"
#include "store/settings.h"
#include "tools/table/core_tools.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

std::vector<ToolDef>& table() {
  static auto* t = new std::vector<ToolDef>();  // never freed: read by threads until _exit
  return *t;
}

}  // namespace

// The views point at the constants of tool_names.h, which live as long as the program.
const std::vector<std::string_view>& toolTableOrder() {
  static const auto* order = new std::vector<std::string_view>{
      tool_name::kRobloxDocs,    tool_name::kListDir,        tool_name::kReadFile,
      tool_name::kSearchFiles,   tool_name::kWriteFile,      tool_name::kEditFile,
      tool_name::kRunCommand,    tool_name::kCalculate,      tool_name::kRemember,
      tool_name::kForget,        tool_name::kWebSearch,      tool_name::kFetchUrl,
      tool_name::kSendText,      tool_name::kPhoneSetup,     tool_name::kStartMission,
      tool_name::kMissionStatus, tool_name::kRecordMoney,    tool_name::kMoneyReport,
      tool_name::kGenerateImage, tool_name::kMakePrintFile,  tool_name::kMakeMockup,
      tool_name::kMakeVideos,    tool_name::kBuildWebsite,   tool_name::kLaunchBusiness,
      tool_name::kGrowCatalog,   tool_name::kContentPack,    tool_name::kPricingPlan,
      tool_name::kPublishSite,   tool_name::kFindCustomers,  tool_name::kAdCampaign,
      tool_name::kInvestorPitch, tool_name::kImproveSite,    tool_name::kBusinessReview,
      tool_name::kConnectSales,  tool_name::kCompanyHistory, tool_name::kEditSite,
      tool_name::kUpdatePlan};
  return *order;
}

void assembleTools(ToolRows more) {
  // The core rows come from several files of this area; they take their places by name.
  std::vector<ToolDef> core = coreTools();
  const auto& order = toolTableOrder();
  // A name that is not in the order gets the rank order.size(), so it sorts behind every known row
  // instead of being lost.
  auto rank = [&](const ToolDef& t) {
    return std::find(order.begin(), order.end(), t.name) - order.begin();
  };
  // The sort has to be stable: rows of equal rank keep the order of coreTools, which decides which
  // of two rows with one name survives below.
  std::stable_sort(core.begin(), core.end(),
                   [&](const ToolDef& a, const ToolDef& b) { return rank(a) < rank(b); });

  std::vector<ToolDef> rows;
  std::unordered_set<std::string> seen;
  auto add = [&](std::vector<ToolDef>& list) {
    for (ToolDef& t : list) {
      // The set keeps its own copy of the name, so it stays valid after the row is moved away.
      if (!seen.insert(t.name).second) {
        logf("[tools] a second tool named {} is left out", t.name);
        continue;
      }
      rows.push_back(std::move(t));
    }
  };
  add(core);
  // These lists are appended as they come, without the sort above, so rows inside one list must
  // already follow the fixed order.
  for (auto* list : {&more.business, &more.images, &more.videos, &more.sites, &more.launch,
                     &more.growth, &more.moreGrowth, &more.ceo, &more.siteEdit, &more.plan}) {
    add(*list);
  }
  // The old rows are destroyed here, and with them every pointer that toolByName or activeTool
  // gave out earlier.
  table() = std::move(rows);
}

const std::vector<ToolDef>& builtinTools() { return table(); }

const ToolDef* toolByName(std::string_view name) {
  for (const ToolDef& t : table()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const ToolDef* activeTool(std::string_view name) {
  const ToolDef* t = toolByName(name);
  // The risk is tested first, so the settings are read only for a net row.
  if (t != nullptr && t->risk == "net" && !getSettings().internet_tools) return nullptr;
  return t;
}

std::vector<ToolDef> activeBuiltins() {
  // Read once before the loop, so that a change of the setting meanwhile can't give a list with
  // only some of the net rows.
  bool net = getSettings().internet_tools;
  std::vector<ToolDef> out;
  out.reserve(table().size());
  for (const ToolDef& t : table()) {
    if (t.risk == "net" && !net) continue;
    out.push_back(t);
  }
  return out;
}

}  // namespace tavrin
