/*
 * Finds the user's folders from the shell-style assignments in user-dirs.dirs. userDir collects
 * the inputs from the machine and passes them to userDirFrom, which works on text alone and
 * touches neither the environment nor the disk. A file that cannot be read becomes empty text and
 * so ends at the same default as a file without the wanted line.
 */
#include "platform/user_dirs.h"

#include <cstdlib>
#include <filesystem>

#include "platform/fs.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

std::string_view keyOf(UserDir which) {
  switch (which) {
    case UserDir::kDesktop:
      return "XDG_DESKTOP_DIR";
    case UserDir::kDocuments:
      return "XDG_DOCUMENTS_DIR";
    // Singular in the key, although the default folder is "Downloads".
    case UserDir::kDownloads:
      return "XDG_DOWNLOAD_DIR";
  }
  return "";
}

std::string_view defaultName(UserDir which) {
  switch (which) {
    case UserDir::kDesktop:
      return "Desktop";
    case UserDir::kDocuments:
      return "Documents";
    case UserDir::kDownloads:
      return "Downloads";
  }
  return "";
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Lines are split at '\n', so a file with CRLF endings leaves a '\r' here.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The value of one line, without its quotes and with backslash escapes undone.
std::string unquote(std::string_view v) {
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // Skips the backslash and keeps the character after it; a backslash at the very end stays.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

std::string clean(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  // Normalizing "/data/dl/" keeps its last slash, which goes here; the size check spares "/"
  // itself.
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string xdgConfigHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  std::string home = platformHomeDir();
  if (home.empty()) return "";
  return (fs::path(home) / ".config").string();
}

std::string userDirFrom(std::string_view file, UserDir which, const std::string& home) {
  std::string fallback = (fs::path(home) / defaultName(which)).string();
  std::string_view key = keyOf(which);
  std::string found;
  bool seen = false;
  while (!file.empty()) {
    size_t nl = file.find('\n');
    std::string_view line = trimBlanks(file.substr(0, nl));
    file = nl == std::string_view::npos ? std::string_view() : file.substr(nl + 1);
    if (line.empty() || line.front() == '#' || !line.starts_with(key)) continue;
    std::string_view rest = trimBlanks(line.substr(key.size()));
    // Turns down longer keys: "XDG_DESKTOP_DIRS=" starts with the desktop key but leaves "S="
    // here.
    if (rest.empty() || rest.front() != '=') continue;
    found = unquote(trimBlanks(rest.substr(1)));
    seen = true;  // a later line of the same key wins, as when the file is sourced
  }
  if (!seen) return fallback;
  if (found == "$HOME" || found == "$HOME/") return home;
  // Drops the six characters of "$HOME/", slash included: joining a path that starts with "/"
  // would discard `home`.
  if (found.starts_with("$HOME/")) return clean(fs::path(home) / found.substr(6));
  if (found.starts_with("/")) return clean(found);
  return fallback;
}

std::string userDir(UserDir which) {
  std::string home = platformHomeDir();
  std::string file;
  if (std::string config = xdgConfigHome(); !config.empty()) {
    // A few lines; anything larger (or not a regular file) counts as missing.
    constexpr uint64_t kMaxBytes = uint64_t{1} << 20;
    if (auto text = readRegularFileSized(config + "/user-dirs.dirs", 0, kMaxBytes)) {
      file = std::move(*text);
    }
  }
  return userDirFrom(file, which, home);
}

}  // namespace tavrin
