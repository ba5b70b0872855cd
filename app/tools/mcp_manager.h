// The MCP server set: the servers configured in mcp.json (and optionally Claude Desktop's
// configuration), each a child process. One process-wide manager; thread-safe.
#pragma once

namespace tavrin {

class MCPManager {
 public:
  // Rebuilds the server set from the configuration and starts the enabled servers, each in a task
  // of its own. Failures show only in each server's status.
  void reload();
  // Stops every server process, in name order.
  void stopAll();
};

// The one manager, created on first use and never freed.
MCPManager& mcpManager();

}  // namespace tavrin
