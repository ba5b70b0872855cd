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

#include "base/json.h"
#include "tools/mcp_config.h"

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

// What placeholders of one extension stand for.
struct PlaceholderValues {
  std::string dirname;  // the extension's folder, for ${__dirname}
  std::string home;     // the user's home folder, for ${HOME} (empty when unknown)
  Json userConfig;      // the extension's stored userConfig object, for ${user_config.<key>}
};

// `text` with each "${inner}" (inner: one or more characters up to the first "}") replaced, left to
// right, by its value: __dirname, HOME, or user_config.<key> with the stored value as plain text (a
// string as it is, a number in its shortest form, true/false, and any other value as its compact
// JSON text). An unknown name or an absent key leaves the placeholder as written. Replacements are
// never looked into again.
std::string fillPlaceholders(std::string_view text, const PlaceholderValues& values);

// A JSON number as plain text: integers in decimal; other numbers in their shortest round-trip
// form, with an exponent only below 1e-4 or from 1e21 up ("8080", "0.5", "1e+21", "1e-05").
std::string plainNumber(const Json& number);

}  // namespace tavrin
