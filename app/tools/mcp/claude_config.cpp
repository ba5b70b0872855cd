#include "tools/mcp/claude_config.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "platform/user_dirs.h"
#include "tools/mcp/placeholders.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Read whole on every sync, so a huge file (or a device) must not cost its size in memory each
// time: a larger configuration, manifest or settings file counts as missing.
constexpr uint64_t kMaxConfigBytes = uint64_t{4} << 20;

std::string claudeDir() {
  const std::string config = xdgConfigHome();
  return config.empty() ? "" : (fs::path(config) / "Claude").string();
}

// The file's servers with a command; nothing when it is missing or not of the file form.
std::map<std::string, MCPConfigEntry> readConfigFile(const std::string& path) {
  std::map<std::string, MCPConfigEntry> out;
  auto text = readRegularFileSized(path, 0, kMaxConfigBytes);
  if (!text) return out;
  auto servers = decodeMCPFile(*text);
  if (!servers) return out;
  for (auto& [name, entry] : *servers) {
    if (!entry.command.empty()) out[name] = std::move(entry);
  }
  return out;
}

// The extension folders below <dir>/Claude Extensions that hold a manifest.json, in byte order of
// their names.
std::vector<fs::path> extensionFolders(const std::string& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(dir) / "Claude Extensions", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e2;
    if (fs::is_regular_file(it->path() / "manifest.json", e2)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return out;
}

struct ExtensionSettings {
  bool enabled = true;
  Json userConfig = Json::object();
};

// A settings file that is missing or not a JSON object gives the defaults: enabled, no user
// configuration. A wrongly typed member counts as absent.
ExtensionSettings readExtensionSettings(const std::string& path) {
  ExtensionSettings s;
  auto text = readRegularFileSized(path, 0, kMaxConfigBytes);
  if (!text) return s;
  auto v = parseJSON(*text);
  if (!v || !v->is_object()) return s;
  readBool(*v, "isEnabled", s.enabled);
  if (const Json* c = member(*v, "userConfig"); c && c->is_object()) s.userConfig = *c;
  return s;
}

}  // namespace

std::vector<std::string> claudeConfigPaths() {
  const std::string dir = claudeDir();
  if (dir.empty()) return {};
  return {(fs::path(dir) / "claude_desktop_config.json").string()};
}

std::vector<std::string> claudeExtensionDirs() {
  const std::string dir = claudeDir();
  if (dir.empty()) return {};
  return {dir};
}

std::map<std::string, MCPConfigEntry> loadClaudeServers() {
  std::map<std::string, MCPConfigEntry> out;
  for (const std::string& path : claudeConfigPaths()) {
    for (auto& [name, entry] : readConfigFile(path)) out[name] = std::move(entry);
  }
  const std::string home = platformHomeDir();
  for (const std::string& dir : claudeExtensionDirs()) {
    for (const fs::path& folder : extensionFolders(dir)) {
      auto text = readRegularFileSized((folder / "manifest.json").string(), 0, kMaxConfigBytes);
      if (!text) continue;
      auto manifest = parseJSON(*text);
      if (!manifest || !manifest->is_object()) continue;
      const Json* server = member(*manifest, "server");
      const Json* config = server && server->is_object() ? member(*server, "mcp_config") : nullptr;
      if (!config) continue;
      auto entry = decodeMCPEntry(*config, "mcp_config");
      if (!entry || entry->command.empty()) continue;
      const std::string id = folder.filename().string();
      const ExtensionSettings settings = readExtensionSettings(
          (fs::path(dir) / "Claude Extensions Settings" / (id + ".json")).string());
      if (!settings.enabled) continue;
      const PlaceholderValues values{folder.string(), home, settings.userConfig};
      entry->command = fillPlaceholders(entry->command, values);
      for (std::string& a : entry->args) a = fillPlaceholders(a, values);
      for (auto& [key, value] : entry->env) value = fillPlaceholders(value, values);
      std::string name, displayName;
      readString(*manifest, "display_name", displayName);
      readString(*manifest, "name", name);
      out[!displayName.empty() ? displayName : !name.empty() ? name : id] = std::move(*entry);
    }
  }
  return out;
}

}  // namespace tavrin
