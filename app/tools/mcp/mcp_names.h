// Names derived from MCP server and tool names. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// `name` with every run of characters other than A-Z, a-z, 0-9, "_" and "-" turned into one "_",
// then "_" trimmed from both ends: plain ASCII, usable in file and tool names. A name of only such
// characters gives "". safeName("my server!") == "my_server".
std::string safeName(std::string_view name);

// The file name of a server's error log: "mcp-" + safeName(server) + ".log", with "-" and eight
// hex digits of a hash of `server` before ".log" when safeName changed the name, so that names
// differing only in other characters ("a b", "a.b") never share a file.
std::string mcpLogFileName(std::string_view server);

}  // namespace tavrin
