/*
 * Builds the tasks that call a growth tool directly, and picks them for a cycle from a fixed
 * table. rotationTasks turns the cycle number into a table row, skips tools the mission still has
 * open, and passes the rest to mkMove. That writes the arguments as JSON with sorted keys and
 * quotes the same text in the instructions. Nothing is saved here: the caller gets the tasks and
 * the mission is only read.
 */
#include "missions/move_tasks.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ids.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

// Goes down through arrays and objects and builds a copy. Arrays keep their order, since position
// has meaning there, and plain values are returned as they are.
Json sortedKeys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(sortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  keys.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // Compares keys by byte, so capitals sort before small letters. Inserting in this order is what
  // gives the new object its order.
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = sortedKeys(v.at(k));
  return out;
}

}  // namespace

std::string mustJSON(const Json& v) { return toJSON(sortedKeys(v)); }

const std::array<std::string_view, 9>& growthMoves() {
  static constexpr std::array<std::string_view, 9> kMoves = {
      tool_name::kGrowCatalog,   tool_name::kContentPack,   tool_name::kPricingPlan,
      tool_name::kPublishSite,   tool_name::kFindCustomers, tool_name::kAdCampaign,
      tool_name::kInvestorPitch, tool_name::kImproveSite,   tool_name::kBusinessReview};
  return kMoves;
}

bool isGrowthMove(std::string_view tool) {
  // Needs the exact name: case, spaces or a prefix are not forgiven.
  return std::find(growthMoves().begin(), growthMoves().end(), tool) != growthMoves().end();
}

std::string moveInstructions(std::string_view tool, std::string_view args) {
  return fmt::format("Call {} with {} now, then report the result in 2 lines.", tool, args);
}

MTask mkMove(std::string_view project, int64_t cycle, std::string_view agent,
             std::string_view title, std::string_view tool, int64_t count) {
  Json args = {{"project", std::string(project)}};
  // For other tools `count` is ignored, so the zeros in the playbook never reach a call.
  if (tool == tool_name::kGrowCatalog) args["count"] = count;
  MTask t{.id = newID(),
          .cycle = cycle,
          .title = std::string(title),
          .agent = std::string(agent),
          .status = TaskStatus::kTodo,
          .tool = std::string(tool),
          .args = mustJSON(args)};
  // Set last because it quotes t.args. Both must carry the same text, so a change to the arguments
  // means making the instructions again.
  t.instructions = moveInstructions(tool, t.args);
  return t;
}

// The review move is not in the rows, as rotationTasks adds it by itself. A count matters just for
// the two grow_catalog entries.
const std::array<std::array<PlaybookMove, 3>, 4>& growthPlaybook() {
  static constexpr std::array<std::array<PlaybookMove, 3>, 4> kRows{{
      {{{"marketer", "Find customers & draft outreach", tool_name::kFindCustomers, 0},
        {"developer", "Improve the website", tool_name::kImproveSite, 0},
        {"marketer", "Plan ad tests", tool_name::kAdCampaign, 0}}},
      {{{"designer", "New drop: more products", tool_name::kGrowCatalog, 2},
        {"marketer", "Content for the new drop", tool_name::kContentPack, 0},
        {"operations", "Update pricing", tool_name::kPricingPlan, 0}}},
      {{{"core", "Prepare the funding pack", tool_name::kInvestorPitch, 0},
        {"developer", "Improve the website", tool_name::kImproveSite, 0},
        {"marketer", "Find more customers", tool_name::kFindCustomers, 0}}},
      {{{"designer", "Expand the line", tool_name::kGrowCatalog, 2},
        {"developer", "Re-publish the updated store (asks you)", tool_name::kPublishSite, 0},
        {"marketer", "Fresh week of content", tool_name::kContentPack, 0}}},
  }};
  return kRows;
}

std::vector<MTask> rotationTasks(const Mission& m, int64_t cycle) {
  const auto& rows = growthPlaybook();
  // Cycles start at 1; a lower number is outside the contract but must not index out of range.
  const auto n = static_cast<int64_t>(rows.size());
  // Cycle 1 gives row 0, cycle 4 row 3 and cycle 5 row 0 again. In C++ the remainder of a negative
  // number is negative, so for cycle 0 the first step gives -1, and adding n brings it to row 3.
  const auto row = static_cast<size_t>((((cycle - 1) % n) + n) % n);
  std::vector<MTask> out;
  out.push_back(mkMove(m.name, cycle, kReviewMove.agent, kReviewMove.title, kReviewMove.tool,
                       kReviewMove.count));
  for (const PlaybookMove& mv : rows[row]) {
    // Keeps unfinished work from piling up. In cycle 2 with a grow_catalog task still open, the
    // result is the review, the content and the pricing: three tasks instead of four.
    if (hasOpenMove(m, mv.tool)) continue;
    out.push_back(mkMove(m.name, cycle, mv.agent, mv.title, mv.tool, mv.count));
  }
  return out;
}

}  // namespace tavrin
