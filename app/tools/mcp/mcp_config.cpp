/*
 * Decodes, checks and stores the MCP server list kept in mcp.json. decodeMCPFile passes each
 * member of "mcpServers" to decodeMCPEntry and stops at the first error, so a text gives all its
 * servers or none. saveMCPConfigText lets only text that decodes reach the disk, while
 * loadTavrinServers turns a read or decoding failure into an empty map.
 */
#include "tools/mcp/mcp_config.h"

#include <fmt/format.h>

#include <filesystem>

#include "store/data_dir.h"
#include "store/stored_file.h"

namespace tavrin {
namespace {

constexpr std::string_view kDefaultConfig = "{\n  \"mcpServers\": {}\n}\n";

// `where` is the path to the wrong value, giving messages such as "mcpServers.files.command: want
// a string".
Error typeError(std::string_view where, std::string_view want) {
  return Error::invalid(fmt::format("{}: want {}", where, want));
}

}  // namespace

Result<MCPConfigEntry> decodeMCPEntry(const Json& v, const std::string& where) {
  MCPConfigEntry e;
  // A null entry is valid and gives the defaults, with an empty command.
  if (v.is_null()) return e;
  if (!v.is_object()) return fail(typeError(where, "an object"));
  // An absent or null member leaves the default; only a value of another type is an error.
  auto text = [&](std::string_view name, std::string& out) -> Result<void> {
    const Json* m = member(v, name);
    if (!m || m->is_null()) return {};
    if (!m->is_string()) return fail(typeError(where + "." + std::string(name), "a string"));
    out = m->get<std::string>();
    return {};
  };
  if (auto r = text("command", e.command); !r) return fail(r.error());
  if (auto r = text("cwd", e.cwd); !r) return fail(r.error());
  if (const Json* m = member(v, "args"); m && !m->is_null()) {
    if (!m->is_array()) return fail(typeError(where + ".args", "a list of strings"));
    for (const Json& a : *m) {
      // One wrong element fails the whole entry; the arguments read so far are not returned.
      if (!a.is_string()) return fail(typeError(where + ".args", "a list of strings"));
      e.args.push_back(a.get<std::string>());
    }
  }
  if (const Json* m = member(v, "env"); m && !m->is_null()) {
    if (!m->is_object()) return fail(typeError(where + ".env", "an object of strings"));
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it.value().is_string()) return fail(typeError(where + ".env", "an object of strings"));
      e.env[it.key()] = it.value().get<std::string>();
    }
  }
  if (const Json* m = member(v, "disabled"); m && !m->is_null()) {
    if (!m->is_boolean()) return fail(typeError(where + ".disabled", "a boolean"));
    e.disabled = m->get<bool>();
  }
  return e;
}

void to_json(Json& j, const MCPConfigEntry& e) {
  // Apart from the command, members at their default are left out; decodeMCPEntry gives the same
  // defaults back when they are absent.
  j = Json::object();
  j["command"] = e.command;
  if (!e.args.empty()) j["args"] = e.args;
  if (!e.env.empty()) j["env"] = mapToJSON(e.env);
  if (!e.cwd.empty()) j["cwd"] = e.cwd;
  if (e.disabled) j["disabled"] = true;
}

bool sameCfg(const MCPConfigEntry& a, const MCPConfigEntry& b) {
  // Compares what would be written, so an entry with "disabled": false equals one without the
  // member. The order of the arguments counts.
  return toJSON(Json(a)) == toJSON(Json(b));
}

Result<std::map<std::string, MCPConfigEntry>> decodeMCPFile(std::string_view text) {
  auto v = parseJSON(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail(typeError("mcp.json", "a JSON object"));
  std::map<std::string, MCPConfigEntry> servers;
  const Json* list = member(*v, "mcpServers");
  // A file without "mcpServers", such as "{}", is valid and has no servers.
  if (!list || list->is_null()) return servers;
  if (!list->is_object()) return fail(typeError("mcpServers", "an object"));
  for (auto it = list->begin(); it != list->end(); ++it) {
    auto e = decodeMCPEntry(it.value(), "mcpServers." + it.key());
    if (!e) return fail(e.error());
    servers[it.key()] = std::move(*e);
  }
  return servers;
}

std::string mcpConfigPath() {
  std::error_code ec;
  const auto path = std::filesystem::absolute(pathIn({"mcp.json"}), ec);
  // If the absolute path can't be worked out, the path is used as pathIn gives it.
  return ec ? pathIn({"mcp.json"}) : path.string();
}

std::string readMCPConfigText() {
  auto text = readStoredFile(mcpConfigPath());
  // The default text is only returned here, not written to disk.
  return text ? *text : std::string(kDefaultConfig);
}

Result<void> saveMCPConfigText(std::string_view text) {
  // The decoded servers are used only as a check. The text itself is written, so its layout and
  // unknown members are kept.
  if (auto d = decodeMCPFile(text); !d) {
    return fail(Error::invalid("invalid JSON: " + d.error().message()));
  }
  // A file that is there but cannot be read (a FIFO, a link, one over the limit) is left as it is.
  if (auto old = readStoredFile(mcpConfigPath()); !old && !old.error().is(ErrorCode::kNotFound)) {
    // A file that does not exist yet passes the check, so the first save can create it.
    return fail(old.error().wrap("saving the MCP configuration"));
  }
  // Server entries often carry API keys in their environment.
  return writeFileAtomic(mcpConfigPath(), text, 0600);
}

std::map<std::string, MCPConfigEntry> loadTavrinServers() {
  auto text = readStoredFile(mcpConfigPath());
  if (!text) return {};
  auto servers = decodeMCPFile(*text);
  return servers ? std::move(*servers) : std::map<std::string, MCPConfigEntry>{};
}

}  // namespace tavrin
