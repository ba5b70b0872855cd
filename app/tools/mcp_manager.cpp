#include "tools/mcp_manager.h"

namespace tavrin {

// No MCP client exists yet: there are no servers to start, stop or list.
void MCPManager::reload() {}
void MCPManager::stopAll() {}
void MCPManager::clearServers() {}
Json MCPManager::snapshot() const { return Json::array(); }

MCPManager& mcpManager() {
  static auto* m = new MCPManager();
  return *m;
}

}  // namespace tavrin
