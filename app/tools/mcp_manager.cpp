#include "tools/mcp_manager.h"

namespace tavrin {

// No MCP client exists yet: there are no servers to start or stop.
void MCPManager::reload() {}
void MCPManager::stopAll() {}

MCPManager& mcpManager() {
  static auto* m = new MCPManager();
  return *m;
}

}  // namespace tavrin
