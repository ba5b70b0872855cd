// The agent tool record. Every area contributes rows to the one tool table (table/tool_table.h).
// Plain value type; `run` must be safe to call from any turn's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tools/args.h"

namespace tavrin {

// What a tool run gives back: a text for the model, whether the call did what was asked, and an
// error value for failures the executor reports as "error: <text>".
struct ToolOutcome {
  std::string text;
  bool ok = false;
  std::optional<Error> error;
  // The file the call wrote, when it wrote one: where the bytes went (after a fallback folder and
  // the path's links), for the written-file check and the file card. Empty otherwise.
  std::string written;
  // For a refusal whose `text` speaks to the model ("launch it with launch_business first"): the
  // words a post to the owner tells in its place. Empty: a post tells what `text` says.
  std::string ownerText;
};

struct ToolDef {
  std::string name;
  std::string desc;  // shown in approval previews and offered to the model
  Json params;       // JSON-schema object of the parameters (built with prop/obj)
  std::string risk;  // "read", "write", "exec", "memory" or "net"
  // Runs one call with the turn's context. Expected failures are a text beginning "error: " with
  // ok false; `error` is for failures the caller turns into text.
  std::function<ToolOutcome(const Context& ctx, const Args& args)> run;
  // The owner is asked before each run in a chat whatever the risk (a move that puts something
  // in public view).
  bool askFirst = false;
};

// A tool as offered to the model in chat-completions form:
// {"type": "function", "function": {"name", "description", "parameters"}}.
Json offeredTool(const std::string& name, const std::string& description, Json parameters);

}  // namespace tavrin
