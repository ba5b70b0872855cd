#include "tools/mcp/claude_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "platform/user_dirs.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

std::string claudeDir() {
  const std::string config = xdgConfigHome();
  return config.empty() ? "" : (fs::path(config) / "Claude").string();
}

// The file's servers with a command; nothing when it is missing or not of the file form.
std::map<std::string, MCPConfigEntry> readConfigFile(const std::string& path) {
  std::map<std::string, MCPConfigEntry> out;
  auto text = readFile(path);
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
  auto text = readFile(path);
  if (!text) return s;
  auto v = parseJSON(*text);
  if (!v || !v->is_object()) return s;
  readBool(*v, "isEnabled", s.enabled);
  if (const Json* c = member(*v, "userConfig"); c && c->is_object()) s.userConfig = *c;
  return s;
}

std::string userConfigText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return plainNumber(v);
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Lists, objects and null: their JSON text.
  return toJSON(v);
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

std::string plainNumber(const Json& number) {
  if (number.is_number_integer()) return toJSON(number);
  const double d = number.get<double>();
  std::string s = fmt::format("{}", d);
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  const int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 21) return s;
  // The shortest digits written out without an exponent.
  std::string sign = s[0] == '-' ? "-" : "";
  std::string digits;
  for (char c : std::string_view(s).substr(sign.size(), e - sign.size())) {
    if (c != '.') digits += c;
  }
  const int n = static_cast<int>(digits.size());
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  if (exp >= n - 1) return sign + digits + std::string(static_cast<size_t>(exp - (n - 1)), '0');
  return sign + digits.substr(0, static_cast<size_t>(exp + 1)) + "." +
         digits.substr(static_cast<size_t>(exp + 1));
}

std::string fillPlaceholders(std::string_view text, const PlaceholderValues& values) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t open = text.find("${", pos);
    size_t close = open == std::string_view::npos ? open : text.find('}', open + 2);
    if (close == std::string_view::npos) break;  // no complete placeholder is left
    out.append(text.substr(pos, open - pos));
    if (close == open + 2) {  // "${}" holds no name: its "$" stays, the search goes on after it
      out += '$';
      pos = open + 1;
      continue;
    }
    const std::string_view inner = text.substr(open + 2, close - open - 2);
    const std::string_view whole = text.substr(open, close + 1 - open);
    constexpr std::string_view kUserConfig = "user_config.";
    if (inner == "__dirname") {
      out += values.dirname;
    } else if (inner == "HOME") {
      out += values.home;
    } else if (inner.starts_with(kUserConfig) && values.userConfig.is_object() &&
               values.userConfig.contains(inner.substr(kUserConfig.size()))) {
      out += userConfigText(values.userConfig.at(std::string(inner.substr(kUserConfig.size()))));
    } else {
      out += whole;
    }
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

std::map<std::string, MCPConfigEntry> loadClaudeServers() {
  std::map<std::string, MCPConfigEntry> out;
  for (const std::string& path : claudeConfigPaths()) {
    for (auto& [name, entry] : readConfigFile(path)) out[name] = std::move(entry);
  }
  const std::string home = platformHomeDir();
  for (const std::string& dir : claudeExtensionDirs()) {
    for (const fs::path& folder : extensionFolders(dir)) {
      auto text = readFile((folder / "manifest.json").string());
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
