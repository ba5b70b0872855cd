/*
 * Builds the core rows of the tool table, each pairing a name, a description and a parameter
 * schema for the model with a risk word and the function that runs the call. The run functions
 * capture nothing and read their input from Args, so whatever they share lives in the modules they
 * call. The two memory tools change the store first and then broadcast the whole list, so
 * listeners see the state after the change. coreTools joins these rows with the file, command and
 * web rows.
 */
#include "tools/table/core_tools.h"

#include <fmt/format.h>

#include <cmath>

#include "base/unicode_text.h"
#include "chat/memory_store.h"
#include "http/event_hub.h"
#include "tools/calc.h"
#include "tools/command/run_command.h"
#include "tools/docs/knowledge.h"
#include "tools/files/file_tools.h"
#include "tools/tool_names.h"
#include "tools/web/web_tools.h"

namespace tavrin {
namespace {

// Leaves the Error value empty, so the text reaches the caller as it stands: a caller that wants
// the "error: " prefix puts it in itself.
ToolOutcome failed(std::string text) { return {std::move(text), false, std::nullopt}; }

// The page redraws its memory list from this event.
void broadcastMemory() {
  // The list is read back from the store instead of being passed in. When that read fails no event
  // goes out, and the tool still reports its own change as done.
  auto items = loadMemory();
  if (items) broadcast("memory", memoryListToJSON(*items));
}

ToolDef robloxDocsTool() {
  return {
      tool_name::kRobloxDocs,
      "Search the offline Roblox Creator Docs (full engine API reference + guides). Use it to "
      "check exact class/property/method names, signatures, and best practices before writing "
      "Luau.",
      obj(Json{{"query", prop("string",
                              "Keywords, e.g. 'DataStoreService UpdateAsync retry' or "
                              "'Humanoid.MoveTo'")},
               {"limit", prop("integer", "Max results (default 5)")}},
          {"query"}),
      "read",
      [](const Context&, const Args& args) -> ToolOutcome {
        // The whole part of the limit; a value no integer holds (NaN, huge) counts as none.
        double limit = std::trunc(args.num("limit", 5));
        // The range is tested before the cast because converting a double that int64_t can't hold
        // is undefined behaviour. 2.9 becomes 2 and 1e300 becomes 5, while 0, -3 or 9 pass through
        // unchanged and are left to robloxDocs.
        int64_t k =
            std::isfinite(limit) && std::fabs(limit) < 1e9 ? static_cast<int64_t>(limit) : 5;
        return {robloxDocs(args.str("query"), k), true, std::nullopt};
      },
  };
}

ToolDef calculateTool() {
  return {
      tool_name::kCalculate,
      "Evaluate a math expression exactly (+ - * / ^ %, parentheses, sqrt, sin, cos, tan, asin, "
      "acos, atan, log10, ln, log2, exp, abs, floor, ceil, round, min, max, pi, e). Use for any "
      "non-trivial arithmetic.",
      obj(Json{{"expression", prop("string", "e.g. (40/0.8) or sqrt(2)^10")}}, {"expression"}),
      "read",
      [](const Context&, const Args& args) -> ToolOutcome {
        auto v = evalExpr(args.str("expression"));
        if (!v) return failed("error: " + v.error().message());
        return {formatNum(*v), true, std::nullopt};
      },
  };
}

ToolDef rememberTool() {
  return {
      tool_name::kRemember,
      "Save a durable fact about the user or their projects to long-term memory (persists across "
      "chats). Use when the user shares preferences, project details, or asks you to remember.",
      obj(Json{{"fact", prop("string", "One concise fact, written in third person")}}, {"fact"}),
      "memory",
      [](const Context&, const Args& args) -> ToolOutcome {
        // Trimming comes before the emptiness test, so "  \n " is refused like a missing fact, and
        // the stored text has no outer spaces.
        std::string fact(trimSpace(args.str("fact")));
        if (fact.empty()) return failed("nothing to remember");
        // Adding a fact that is already stored also succeeds, so the answer and the broadcast are
        // the same as for a new one.
        auto added = addMemory(fact);
        if (!added) return failed("error: " + added.error().message());
        broadcastMemory();
        return {"Saved to memory.", true, std::nullopt};
      },
  };
}

ToolDef forgetTool() {
  return {
      tool_name::kForget,
      "Remove memories containing the given text.",
      obj(Json{{"match", prop("string", "Text to match")}}, {"match"}),
      "memory",
      [](const Context&, const Args& args) -> ToolOutcome {
        // A count of zero is a success too: the answer is "Removed 0 memories." and the event is
        // still sent.
        auto n = deleteMemory(args.str("match"));
        if (!n) return failed("error: " + n.error().message());
        broadcastMemory();
        return {fmt::format("Removed {} memories.", *n), true, std::nullopt};
      },
  };
}

}  // namespace

// The order of the rows here doesn't decide their place in the table, since assembleTools sorts
// them by name. It matters only between two rows of the same name, where the earlier one is kept.
std::vector<ToolDef> coreTools() {
  std::vector<ToolDef> rows = fileTools();
  for (ToolDef& t : commandTools()) rows.push_back(std::move(t));
  rows.push_back(robloxDocsTool());
  rows.push_back(calculateTool());
  rows.push_back(rememberTool());
  rows.push_back(forgetTool());
  for (ToolDef& t : webTools()) rows.push_back(std::move(t));
  return rows;
}

}  // namespace tavrin
