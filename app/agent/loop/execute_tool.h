// Tool execution: every tool call the model writes during a turn passes through executeTool. It
// finds the tool (a row of the tool table or a tool of an MCP server), announces the call
// (`tool_call`), refuses cut-off arguments for every tool that is not a read and calls this
// reply already made, asks the owner where the tool's risk
// requires it (waitApproval, the `approval` event and the approvals inbox), runs the tool, turns
// an error value into text, adds the code checker's note to file writes and a nudge after too
// much looking around, and records failures for self-improvement.
//
//   ToolResult r = executeTool(turn, chat, call.id, call.name, call.arguments, refs);
//   // r.text goes to the model as the tool message; r.ok says whether the call did its job.
//
// Runs on the turn's own thread; waits block it. Decisions come from other threads through
// Turn::approve.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/request/tool_result.h"
#include "base/context.h"
#include "chat/chat.h"
#include "tools/args.h"
#include "tools/tool.h"

namespace tavrin {

class Turn;

// The `tool_call` event carries the raw arguments cut to this many bytes (cutText): a call can
// hold megabytes of arguments, and the page needs only enough for its card.
inline constexpr size_t kShownArgs = 64 << 10;

// Runs one tool call of the turn (see the file comment). Never throws for a tool failure: the
// model always gets a text. An exception escaping a tool's run function propagates (the turn's
// finisher reports it).
ToolResult executeTool(Turn& turn, Chat& chat, const std::string& callID, const std::string& name,
                       const std::string& raw, const MCPToolRefs& refs);

// Whether a call must wait for the owner: risks "write", "exec" and "mcp" ask, and so does a row
// marked askFirst whatever its risk, unless the write
// goes inside the workspace (and ask_workspace_writes is off), trust_mode is on, the tool is
// auto-approved in the settings, or allowed in this chat. The path counts where its links lead,
// a dangling last link included. A file tool (list_dir, read_file, search_files, write_file,
// edit_file) whose path lies in the data directory (a search: also one whose folder holds it)
// asks whatever its risk and wherever the workspace is, unless trust_mode, the settings or the
// chat allow the tool; a workspace inside the data directory stays the owner's own.
bool needsApproval(std::string_view name, std::string_view risk, const Chat& chat,
                   const Args& args);


// What the owner is shown before deciding.
std::string approvalPreview(std::string_view name, const Args& args, std::string_view raw);

// Waits for the owner's decision on one call: registers the call's decision slot, sends
// `approval`, lists it in the approvals inbox and, for a user turn, counts the turn out of the
// user-first gate while it waits. Returns the decision ("deny" after the time-out — 30 minutes,
// 24 hours for mission and phone turns — or when the turn ends); `approval_done` is sent only for
// a decision.
std::string waitApproval(Turn& turn, const std::string& callID, std::string_view name,
                         std::string_view raw, const std::string& title, const Args& args,
                         const std::string& risk);

// Whether the owner's decision lets the call run: "once", "allow", "chat" and "always".
bool decisionRuns(std::string_view decision);

// Tests: the approval time-outs (chat turns, then mission and phone turns); zero restores them.
void setApprovalTimeoutsForTest(std::chrono::milliseconds chat, std::chrono::milliseconds longer);

}  // namespace tavrin
