// The core's settings, MCP configuration and folder routes, each behind the local-only guard:
//  settingsRoutes: POST /api/settings (the page's settings object merged under the rules of
//                  store/settings_page.h; answers the masked settings and whether the model
//                  server must restart; reloads the MCP servers when their settings changed;
//                  creates the workspace folder)
//  mcpRoutes:      GET /api/mcp/config, POST /api/mcp/config, POST /api/mcp/reload,
//                  POST /api/open-folder
// Thread-safe: handlers may run on many connections at once; reloads run as tasks of their own.
#pragma once

#include "http/route_group.h"

namespace tavrin {

void settingsRoutes(RouteGroup& routes);
void mcpRoutes(RouteGroup& routes);

}  // namespace tavrin
