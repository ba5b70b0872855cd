// The agent tool record. Every area contributes rows to the one tool table (tool_table.h).
// Plain value type; `run` must be safe to call from any turn's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tavrin {

// What a tool run gives back: a text for the model, whether the call did what was asked, and an
// error value for failures the executor reports as "error: <text>".
struct ToolOutcome {
  std::string text;
  bool ok = false;
  std::optional<Error> error;
};

struct ToolDef {
  std::string name;
  std::string desc;  // shown in approval previews and offered to the model
  Json params;       // JSON-schema object of the parameters
  std::string risk;  // "read", "write", "exec", "memory" or "net"
  // Runs one call; `args` is the decoded argument object.
  std::function<ToolOutcome(const Context& ctx, const Json& args)> run;
};

}  // namespace tavrin
