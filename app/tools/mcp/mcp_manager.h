// The folder tools/mcp/ holds the MCP client: the server set (here), the own configuration file
// (mcp_config.h), the other desktop assistant's servers (claude_config.h), one server's process
// (mcp_server.h), the JSON-RPC wire (mcp_wire.h) and its names, placeholders, time limits and
// error log.
//
// The MCP server set: the servers of mcp.json (and, when import_claude_mcp is on, of the other
// desktop assistant's configuration), each an MCPServer with its child process. reload keeps the
// set in step with the configuration and the settings; snapshot is what the page shows; tools
// offers the ready servers' tools to the model under exposed names.
//
//   mcpManager().reloadInBackground();
//   MCPToolOffer offer = mcpManager().tools(nullptr, 900);
//
// Thread-safe. The manager's mutex guards only the map; it is never held together with a
// server's lock, and no process starts or stops under it. Reloads apply one at a time, in the
// order they were asked for. Every status change of a server broadcasts "mcp" with the snapshot.
// The manager owns what it runs in the background: the reloads of reloadInBackground and the
// servers' starts. clearServers and close wait for them, so neither leaves a start running.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "tools/mcp/mcp_server.h"

namespace tavrin {

// The target of one exposed tool name: the server and its tool as the server listed it.
struct MCPServerTool {
  std::shared_ptr<MCPServer> server;
  MCPTool tool;
};

// What tools() offers: chat-completions tool entries and the map from exposed name to target.
struct MCPToolOffer {
  Json tools = Json::array();  // {"type": "function", "function": {name, description, parameters}}
  std::map<std::string, MCPServerTool> refs;
};

// A test on the server's configured name; null admits every server.
using MCPServerFilter = std::function<bool(const std::string& server)>;

class MCPManager {
 public:
  MCPManager();
  // Retires every server (tests make managers of their own; the program's is never freed).
  ~MCPManager();
  MCPManager(const MCPManager&) = delete;
  MCPManager& operator=(const MCPManager&) = delete;

  // Rebuilds the set: the wanted servers from a settings copy and the configuration files (the
  // own file's entries replacing the other assistant's of the same name); under the lock, a
  // server whose source and entry (sameCfg) are unchanged carries over with its process, status
  // and tools, the rest are new records; the servers that left the set are retired (their starts
  // under way end as their processes are killed, and are waited for). Then, in name order, the
  // disabled ones (disabled_mcp true, or the entry's disabled) are switched off and the others
  // without a process are started, each in a thread of its own (reload does not wait for them).
  // Sends one "mcp" event when servers left the set or were switched off. Failures show only in
  // the servers' statuses. Does nothing after close().
  void reload();

  // Runs reload on a thread of its own and returns at once. Nothing is run after close().
  void reloadInBackground();

  // The servers, sorted by name (byte order).
  std::vector<std::shared_ptr<MCPServer>> list() const;

  // Kills every server's process, in name order; statuses stay as they are.
  void stopAll();

  // Waits for the reloads asked for through reloadInBackground before the call, then empties the
  // set and retires its servers (waiting for their starts), so that the next reload starts every
  // server afresh and nothing of the old set runs on.
  void clearServers();

  // Shutdown: reloads from now on do nothing; waits for the reload under way, then retires every
  // server of the set (their processes are killed and their starts waited for). The set stays
  // listed with its statuses.
  void close();

  // One entry per server in name order: {name, source, status, error, tools (names in listed
  // order), command}; an empty list (never null) when there are none.
  Json snapshot() const;

  // The tools of every "ready" server the filter admits, servers by name and each one's tools in
  // listed order: exposed name mcpExposedName, description shortDesc("[<server>] <description>",
  // descLimit), parameters the tool's input schema (an empty object schema when it has none).
  // Each server's status and tools are read once. An exposed name is offered once, for the later
  // tool that takes it (the earlier one is left out and logged).
  MCPToolOffer tools(const MCPServerFilter& filter, size_t descLimit) const;

  // Returns true once no server is "starting" or not started yet (""), false when `limit` passes
  // or ctx ends first.
  // Looks every mcpPace().settlePoll.
  bool waitSettled(const Context& ctx, std::chrono::milliseconds limit) const;

 private:
  struct Shared;
  // Shared with the servers' notifiers, which may outlive the manager.
  const std::shared_ptr<Shared> shared_;
  // One reload (or clear, or close) at a time; never held by readers of the set. Taken before
  // Shared::mu, never after it.
  std::mutex reloadMu_;
};

// The program's manager, created on first use and never freed.
MCPManager& mcpManager();

// The program's manager's waitSettled with no context (the prompt-prefix cache waits up to 25 s).
void waitMCPSettled(std::chrono::milliseconds limit);

// safeName(server) + "__" + safeName(tool), cut to its first 64 bytes.
std::string mcpExposedName(std::string_view server, std::string_view tool);

// The parameters offered for an input schema: the schema itself, or {"type":"object",
// "properties":{}} when it is null, not an object, or an empty object.
Json mcpToolParams(const Json& inputSchema);

}  // namespace tavrin
