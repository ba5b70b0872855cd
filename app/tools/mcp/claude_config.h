// The MCP servers of the other desktop assistant on this PC (read, never written): its
// configuration file claude_desktop_config.json and its enabled desktop extensions, both under
// <config home>/Claude ($XDG_CONFIG_HOME, else ~/.config). Extension entries get their placeholders
// filled. Nothing here fails or logs: an unreadable source contributes nothing.
// Thread-safe: no shared state; every call reads the files afresh.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/mcp/mcp_config.h"

namespace tavrin {

// The configuration files, in the order they are read: <config home>/Claude/
// claude_desktop_config.json, listed whether or not it exists. None when the configuration home
// is unknown.
std::vector<std::string> claudeConfigPaths();

// The folders holding "Claude Extensions" and "Claude Extensions Settings": <config home>/Claude.
// None when the configuration home is unknown.
std::vector<std::string> claudeExtensionDirs();

// The servers of the configuration files (entries with a command, a later file winning), then of
// the enabled extensions (replacing a file's entry of the same name), each extension named by its
// display_name, else its name, else its folder's name. Never fails.
std::map<std::string, MCPConfigEntry> loadClaudeServers();

}  // namespace tavrin
