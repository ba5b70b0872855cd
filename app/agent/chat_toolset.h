// The chat tool set: the one tool list and system prompt that every chat turn which is not a
// mission's is offered, full or lean. It depends only on the settings, the selected model, the
// tool table and the lean flag, never on the chat, so its bytes stay the same from chat to chat
// and turn to turn and the model server's saved prompt prefix stays usable; what differs between
// chats goes into the chat context (prompts.h). Thread-safe: holds no state of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "runtime/catalog/catalog.h"

namespace tavrin {

// The built-in tools offered in lean mode, in this order (25 names).
const std::vector<std::string_view>& leanToolNames();

struct ChatToolset {
  Json tools = Json::array();  // {"type": "function", "function": {name, description, parameters}}
  std::vector<std::string> apps;  // connected MCP servers, sorted (none until MCP tools join)
  std::string system;             // the system prompt with the edition text and own instructions
};

// The tool set for `model` (the selected model's catalog row, or null outside the catalog).
// Full: every active built-in (activeBuiltins) in table order with its own description and
// parameters. Lean: the active rows of leanToolNames in that order, descriptions cut by shortDesc
// to 160 bytes, parameters through stripDescs and leanToolParams. The system prompt is
// systemPrompt(model, the offered names, apps, lean) followed by stableExtras(lean).
ChatToolset chatToolset(const ModelSpec* model, bool lean);

// What follows the generated system prompt: "\n\n" and the edition text of the settings' edition
// (its lean text in lean mode, when it has one), then "\n\n## The user's own instructions for
// you\n" and the trimmed setting custom_instructions; each only when not empty.
std::string stableExtras(bool lean);

// For "build_website" the short lean site schema; any other name's parameters unchanged.
Json leanToolParams(std::string_view name, const Json& params);

}  // namespace tavrin
