// The MCP server set: the servers configured in mcp.json (and optionally Claude Desktop's
// configuration), each a child process. One process-wide manager; thread-safe.
#pragma once

#include "base/json.h"

namespace tavrin {

class MCPManager {
 public:
  // Rebuilds the server set from the configuration and starts the enabled servers, each in a task
  // of its own. Failures show only in each server's status.
  void reload();
  // Stops every server process, in name order.
  void stopAll();
  // Empties the server set under the manager's lock, so that the next reload starts every server
  // afresh. Call after stopAll.
  void clearServers();
  // The servers as the page lists them: a JSON list, empty (never null) when there are none.
  Json snapshot() const;
};

// The one manager, created on first use and never freed.
MCPManager& mcpManager();

}  // namespace tavrin
