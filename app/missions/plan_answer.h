// The planner's exchange with the model: the schemas of the cycle plan and of the review of
// learnings (built once, never changed), the planner's instructions, the decoding of both answers
// (member names matched without regard to case, missing members empty or 0), and the turning of a
// plan's tasks into tasks of a mission. Pure functions apart from new ids; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "missions/mission.h"

namespace tavrin {

inline constexpr size_t kPlanMaxTasks = 6;
inline constexpr size_t kLearningsMaxItems = 3;
inline constexpr size_t kPlannedTitleMax = 120;

// The JSON schema of a cycle plan: {summary, goal_complete, tasks (0 to 6 of {title, agent,
// instructions, tool, count})}.
const Json& planSchema();
// The JSON schema of the review of learnings: {working, stop_doing, try_next}, up to 3 strings
// each.
const Json& learningsSchema();

// The planner's system text (without the lessons block).
const std::string& plannerInstructions();

struct PlannedTask {
  std::string title;
  std::string agent;
  std::string instructions;
  std::string tool;
  int64_t count = 0;
};

struct Plan {
  std::string summary;
  bool goal_complete = false;
  std::vector<PlannedTask> tasks;  // at most 6: an answer that ignores the schema's limit is cut
};

// Decodes an answer object. A wrongly typed or missing member stays empty (or 0, or false); a
// non-object entry of `tasks` is skipped.
Plan decodePlan(const Json& answer);

struct Learnings {
  std::vector<std::string> working;
  std::vector<std::string> stop_doing;
  std::vector<std::string> try_next;
};

// Decodes an answer object; each list keeps its first 3 strings.
Learnings decodeLearnings(const Json& answer);

// Appends the plan's tasks to `m` as tasks of `m.cycle` (already raised to the new cycle), in
// order: the agent lower-cased when it names a role, else "core"; the title cut to 120 bytes; a
// task naming a growth tool already open in `m` (tasks appended here included) is dropped; with
// `launched` such a task becomes a move of that tool on the mission's project (`count` 1 to 6,
// else 3, and `direction` for grow_catalog; `focus` for content_pack and improve_site); without it
// the tool is ignored, as is any tool outside growthMoves() (the task stays an agent task).
// Then, when `launched` and no task appended here calls business_review, the review move is
// appended.
void addPlannedTasks(Mission& m, const Plan& plan, bool launched);

}  // namespace tavrin
