// The two texts that set the assistant's behaviour. The system prompt (who it is, how it talks,
// its specialties and tool rules) is the same for every chat, so the model server can keep it
// cached; the chat context (date, the user's name, the chat's own edition, remembered facts,
// lessons, missions under way) differs per chat and travels in the first user message. Each
// exists in a full and a lean form (small models, the CPU build, Speed editions).
// Thread-safe: reads settings, memory and lessons through their stores.
#pragma once

#include <string>
#include <vector>

#include "agent/agent_hooks.h"
#include "chat/chat.h"
#include "runtime/catalog/catalog.h"

namespace tavrin {

// The system prompt for `model` (the catalog row of the selected model, or null for a model
// outside the catalog). `toolNames` are the built-in tools offered (only whether there are any
// matters: none leaves out the tool rules); `apps` the connected MCP server names, sorted by the
// caller (none leaves out the apps section). Reads the settings workspace and internet_tools.
std::string systemPrompt(const ModelSpec* model, const std::vector<std::string>& toolNames,
                         const std::vector<std::string>& apps, bool lean);

// The system prompt without tools or apps for callers outside the user's own pages (the open
// local API answers any website): like systemPrompt(model, {}, {}, lean) but naming no local
// folder, so no path of the user's home reaches them.
std::string openSystemPrompt(const ModelSpec* model, bool lean);

// The lean form of systemPrompt.
std::string leanPrompt(const ModelSpec* model, const std::vector<std::string>& toolNames,
                       const std::vector<std::string>& apps);

// The chat's background block: "Today is <the chat's creation date>.", the user's name, the
// chat's edition text when its edition differs from the default, remembered facts newest first
// (until 3000 bytes are written, 1200 lean), the five newest lessons and activeWorkLine; trimmed.
std::string chatContext(const Chat& chat, bool lean);

// Keeps the chat's stored context current: a chat whose source is not "mission" keeps `ctx` while
// it is not empty and `ctx_ed` equals its edition; otherwise `ctx` becomes chatContext(chat, lean)
// and `ctx_ed` the chat's edition. Returns whether the chat changed (the caller saves it). A
// chat's context is thus made on its first turn and again only when its edition changes.
bool refreshChatContext(Chat& chat, bool lean);

// "Zivudirad work you're running for the user: <goal (status)>; ... . Use mission_status for
// details." naming the four newest running, planning or paused missions; empty when none.
std::string activeWorkLine();

}  // namespace tavrin
