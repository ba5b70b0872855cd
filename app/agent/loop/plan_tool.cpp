/*
 * Turns the model's list of steps into a one-line progress reply and declares the tool row that
 * carries it. The row's run reads the steps, counts the finished ones and picks the first
 * unfinished step that has text. Nothing is kept between calls, so the counts cover just the list
 * in the current arguments.
 */
#include "agent/loop/plan_tool.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "tools/tool_names.h"

namespace tavrin {
namespace {

struct Step {
  std::string text;
  std::string status;
};

// The steps as a list of (text, status); a value that does not fit gives none.
std::vector<Step> readSteps(const Args& args) {
  if (!args.has("steps")) return {};
  const Json& steps = args.json()["steps"];
  if (!steps.is_array()) return {};
  std::vector<Step> out;
  for (const Json& s : steps) {
    // One entry of the wrong kind drops the whole list, so the reply says 0/0 instead of counting
    // part of a plan.
    if (!s.is_object()) return {};
    Step step;
    for (auto [key, field] : {std::pair{"text", &step.text}, std::pair{"status", &step.status}}) {
      const Json* v = member(s, key);
      // A missing or null member leaves its field empty; a value of another type rejects the list.
      if (v == nullptr || v->is_null()) continue;
      if (!v->is_string()) return {};
      *field = v->get<std::string>();
    }
    out.push_back(std::move(step));
  }
  return out;
}

ToolOutcome runUpdatePlan(const Context&, const Args& args) {
  std::vector<Step> steps = readSteps(args);
  size_t done = 0;
  std::optional<std::string> next;
  for (const Step& s : steps) {
    // The match is exact, so "Done" counts as unfinished. A step without text is in the total but
    // cannot be named next: one done step and one empty step give "Plan complete (1/2)".
    if (s.status == "done") {
      ++done;
    } else if (!next && !s.text.empty()) {
      next = s.text;
    }
  }
  if (next) {
    return {fmt::format("Plan updated ({}/{} done). Next: {}", done, steps.size(), *next), true,
            std::nullopt};
  }
  return {fmt::format("Plan complete ({}/{}). Give the user a crisp summary.", done, steps.size()),
          true, std::nullopt};
}

Json planParams() {
  Json status = prop("string", "pending, active or done");
  status["enum"] = Json::array({"pending", "active", "done"});
  Json item = obj(Json{{"text", prop("string", "Short step, e.g. 'Build the game loop'")},
                       {"status", std::move(status)}},
                  {"text", "status"});
  Json steps = Json::object();
  steps["description"] = "The steps in order";
  steps["items"] = std::move(item);
  steps["type"] = "array";
  return obj(Json{{"steps", std::move(steps)}}, {"steps"});
}

}  // namespace

std::vector<ToolDef> planTools() {
  return {{
      tool_name::kUpdatePlan,
      "Show the user your plan for a multi-step task as a live checklist. Call it first with all "
      "steps (first one active), then again whenever a step is done. 3-7 short steps.",
      planParams(),
      "read",
      runUpdatePlan,
  }};
}

}  // namespace tavrin
