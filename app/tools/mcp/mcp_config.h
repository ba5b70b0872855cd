// The own MCP server configuration, mcp.json in the data directory: the launch entry of one server
// (MCPConfigEntry), the file form {"mcpServers": {name: entry}}, reading the servers it lists,
// and the text the Connections view edits (read as it is, saved only when it decodes).
// Thread-safe: no shared state; a save replaces the file atomically.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavrin {

// One server's launch entry.
struct MCPConfigEntry {
  std::string command;                     // program: a name looked up on PATH, or a path
  std::vector<std::string> args;           // its arguments, in order
  std::map<std::string, std::string> env;  // variables added for the child
  std::string cwd;                         // working folder; empty: the program's own
  bool disabled = false;                   // listed but not started
};

// {command, args, env, cwd, disabled} in that order; args, env and cwd are left out when empty,
// disabled when false; env keys ascending.
void to_json(Json& j, const MCPConfigEntry& e);

// Same entries: their JSON encodings are byte-equal (so env order and an empty versus an absent
// args list never matter).
bool sameCfg(const MCPConfigEntry& a, const MCPConfigEntry& b);

// Decodes one entry; null members (and a null entry) keep their zero values. Errors as for
// decodeMCPFile, naming members under `where`.
[[nodiscard]] Result<MCPConfigEntry> decodeMCPEntry(const Json& v, const std::string& where);

// Decodes the file form: an object whose member mcpServers (matched without regard to case; absent
// or null: no servers) maps names to entries. Other members are ignored.
// Errors: kInvalidArgument with the parser's message when `text` is not JSON, and a message naming
// the member when the value is not of the file form ("mcpServers.x.args: want a list of strings").
[[nodiscard]] Result<std::map<std::string, MCPConfigEntry>> decodeMCPFile(std::string_view text);

// The full (absolute) path of mcp.json.
std::string mcpConfigPath();

// The text of mcp.json; "{\n  \"mcpServers\": {}\n}\n" when it cannot be read.
std::string readMCPConfigText();

// Saves `text` as mcp.json unchanged (not re-formatted), through a temporary file and a rename,
// after checking that it decodes as the file form. Errors: "invalid JSON: <message>"
// (kInvalidArgument; nothing is written), the read error of an mcp.json that is there but cannot
// be read (anything but a regular file, one over 4 MiB: it is never written over), and the write's
// error.
[[nodiscard]] Result<void> saveMCPConfigText(std::string_view text);

// The servers of mcp.json as written (an entry with an empty command stays). A missing, unreadable
// or undecodable file, or one without mcpServers, gives none. Never fails.
std::map<std::string, MCPConfigEntry> loadTavrinServers();

}  // namespace tavrin
