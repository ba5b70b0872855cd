// The tool set of a turn: mission chats (source "mission") get a selection of their own, every
// other chat the chat tool set unchanged. In lean mode a mission is offered only the tool groups
// its conversation points to, with short descriptions and schemas without leaf descriptions, and
// only the MCP servers the conversation concerns.
// Thread-safe: the tables are built once and only read; every call reads the chat it is given,
// the settings and the MCP servers afresh.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "agent/request/chat_toolset.h"
#include "chat/chat.h"
#include "runtime/catalog/catalog.h"

namespace tavrin {

// For a chat whose source is not exactly "mission": chatToolset(model, lean). For a mission: the
// active built-ins in table order (lean: only those whose group wantedGroups holds, descriptions
// through shortDesc to 160 bytes, parameters through stripDescs; update_plan only when the chat's
// edition is of generation 2 or more and not fast), then the MCP tools (lean: servers that
// mcpRelevant admits, descriptions to 220 bytes; else every ready server, 900 bytes), and
// systemPrompt(model, the built-in names, the connected apps, lean) with nothing appended.
ChatToolset toolset(const Chat& chat, const ModelSpec* model, bool lean);

// The tool groups the chat asks for: "core"; "biz" when the chat's edition id contains
// "business"; the group of every tool an earlier message called; each group one of whose trigger
// words first occurs in the conversation (its user messages, lower-cased, each followed by a
// blank, after one leading blank) after a byte that is not a-z or 0-9; "biz2" when "biz" is in
// and the conversation contains "grow" or "market".
std::set<std::string> wantedGroups(const Chat& chat);

// Whether an MCP server concerns the chat: newest message first, an earlier call of one of its
// tools (a tool name beginning with its lower-cased safe name and "__"), or a user message that
// contains one of its words (the keywords of the app its name mentions, and the parts of its name
// longer than 3 bytes).
bool mcpRelevant(const Chat& chat, std::string_view server);

// The group of a built-in tool that lean missions may be offered; "" for any other name.
std::string_view toolGroup(std::string_view name);

}  // namespace tavrin
