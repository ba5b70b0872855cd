// Move tasks: mission tasks that call one growth move of a launched business directly, and the
// growth playbook, the fixed rotation of moves a mission falls back on when its own plan for a
// cycle fails or comes back empty. Also mustJSON, the compact JSON text with sorted keys that a
// move's arguments are written as. Pure functions (apart from new ids); thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "missions/mission.h"
#include "tools/tool_names.h"

namespace tavrin {

// `v` as compact JSON with the members of every object, at every depth, in sorted key order
// ({"count":3,"project":"p"}). Never fails (invalid UTF-8 is written as U+FFFD).
std::string mustJSON(const Json& v);

// The nine growth moves a plan may name in its `tool` member, in the plan schema's order.
const std::array<std::string_view, 9>& growthMoves();

// True when `tool` is exactly one of growthMoves(): the only tools a mission task calls directly.
bool isGrowthMove(std::string_view tool);

// The instructions of a move task: "Call <tool> with <args> now, then report the result in 2
// lines."
std::string moveInstructions(std::string_view tool, std::string_view args);

// A move task of `cycle` for the project folder `project` (a mission's name): a new id, status
// "todo", `args` {"project"} plus "count" only for grow_catalog, and the move's instructions.
MTask mkMove(std::string_view project, int64_t cycle, std::string_view agent,
             std::string_view title, std::string_view tool, int64_t count);

// One move of the playbook; `count` is used only by grow_catalog.
struct PlaybookMove {
  std::string_view agent;
  std::string_view title;
  std::string_view tool;
  int64_t count = 0;
};

// The playbook: 4 rows of 3 moves; cycle c uses row (c - 1) mod 4.
const std::array<std::array<PlaybookMove, 3>, 4>& growthPlaybook();

// The review move that begins every playbook cycle (and is added to planned cycles that lack one).
inline constexpr PlaybookMove kReviewMove{"core", "Business review & self-check",
                                          tool_name::kBusinessReview, 0};

// The move tasks of playbook cycle `cycle` (1 or more) for `m`: the review move, always, then the
// moves of the cycle's row whose tool has no open task in `m` (tasks built here do not count).
// 1 to 4 tasks.
std::vector<MTask> rotationTasks(const Mission& m, int64_t cycle);

}  // namespace tavrin
