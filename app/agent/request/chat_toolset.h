// The chat tool set: the one tool list and system prompt that every chat turn which is not a
// mission's is offered, full or lean. It depends only on the settings, the selected model, the
// tool table and the lean flag, never on the chat, so its bytes stay the same from chat to chat
// and turn to turn and the model server's saved prompt prefix stays usable; what differs between
// chats goes into the chat context (prompts.h). Thread-safe: holds no state of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/request/tool_result.h"
#include "base/json.h"
#include "runtime/catalog/catalog.h"
#include "tools/mcp/mcp_manager.h"

namespace tavrin {

// The built-in tools offered in lean mode, in this order (25 names).
const std::vector<std::string_view>& leanToolNames();

struct ChatToolset {
  Json tools = Json::array();  // {"type": "function", "function": {name, description, parameters}}
  MCPToolRefs refs;            // exposed MCP tool name -> the server's tool
  std::vector<std::string> apps;  // servers that refs points to, sorted
  std::string system;             // the system prompt with the edition text and own instructions
};

// Description limits: built-in tools in lean lists; MCP tools in lean lists, and in full ones.
inline constexpr size_t kLeanToolDescBytes = 160;
inline constexpr size_t kLeanMCPDescBytes = 220;
inline constexpr size_t kMCPDescBytes = 900;

// The tool set for `model` (the selected model's catalog row, or null outside the catalog).
// Full: every active built-in (activeBuiltins) in table order with its own description and
// parameters. Lean: the active rows of leanToolNames in that order, descriptions cut by shortDesc
// to 160 bytes, parameters through stripDescs and leanToolParams. Then the MCP manager's tools of
// every ready server (descriptions cut to 220 bytes in lean mode, 900 otherwise). The system
// prompt is systemPrompt(model, the offered names, apps, lean) followed by stableExtras(lean).
ChatToolset chatToolset(const ModelSpec* model, bool lean);

// The manager's targets as the tool executor calls them.
MCPToolRefs mcpToolRefs(const std::map<std::string, MCPServerTool>& targets);

// The distinct servers `refs` points to, sorted.
std::vector<std::string> connectedApps(const MCPToolRefs& refs);

// What follows the generated system prompt: "\n\n" and the edition text of the settings' edition
// (its lean text in lean mode, when it has one), then "\n\n## The user's own instructions for
// you\n" and the trimmed setting custom_instructions; each only when not empty.
std::string stableExtras(bool lean);

// For "build_website" the short lean site schema; any other name's parameters unchanged.
Json leanToolParams(std::string_view name, const Json& params);

}  // namespace tavrin
