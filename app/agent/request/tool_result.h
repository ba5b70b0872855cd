// What a tool call of a turn comes to, shared by the tool sets, tool execution and compaction: the
// reference to an MCP server's tool, the result of one call, and the one-line summary of a call
// on its tool card. Plain values and a pure function; thread-safe.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "tools/args.h"
#include "tools/tool.h"

namespace tavrin {

// A tool of an MCP server as offered to the model under its exposed name.
struct MCPToolRef {
  std::string server;  // the server's name
  std::string tool;    // the tool's own name on that server
  std::optional<bool> readOnlyHint;
  // Calls the tool with the decoded arguments as compact JSON ("{}" when blank, null or not JSON).
  std::function<ToolOutcome(const Context& ctx, const std::string& tool, const std::string& raw)>
      call;
};

// Exposed name -> reference, for the tools of one turn.
using MCPToolRefs = std::map<std::string, MCPToolRef>;

struct ToolResult {
  std::string text;
  bool ok = false;
  std::string written;  // the file a write_file or edit_file call wrote; empty otherwise
};

// The one-line description of a call on its tool card: one argument chosen by the tool's name.
std::string toolSummary(std::string_view name, const Args& args);

}  // namespace tavrin
