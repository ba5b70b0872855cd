#include "store/data_dir.h"

#include <cstdlib>
#include <filesystem>

#include "base/env_switches.h"
#include "base/log.h"
#include "platform/dir_files.h"
#include "platform/dir_mode.h"
#include "platform/fs.h"
#include "platform/user_dirs.h"
#include "store/stored_file.h"

namespace tavrin {

namespace fs = std::filesystem;

std::string homeDir() { return platformHomeDir(); }

std::string dataDir() {
  if (std::string h = envSwitchText(EnvSwitch::kHome); !h.empty()) return h;
  if (const char* l = std::getenv("LOCALAPPDATA"); l && *l)
    return (fs::path(l) / "Tavrin").string();
  std::string home = homeDir();
  fs::path p =
      home.empty() ? fs::path(".local/share/tavrin") : fs::path(home) / ".local/share/tavrin";
  return p.string();
}

std::string pathIn(std::initializer_list<std::string_view> names) {
  fs::path p = dataDir();
  for (auto n : names) p /= fs::path(std::string(n));
  return p.lexically_normal().string();
}

Result<std::string> childPath(std::string_view dir, std::string_view name) {
  auto bad = [&] { return fail(Error::invalid("bad file name \"" + std::string(name) + "\"")); };
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos)
    return bad();
  std::string out(dir);
  for (std::string_view rest = name;;) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return bad();
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

void ensureDirs() {
  std::string root = dataDir();
  makeDirPrivate(root);
  // It holds credentials, chats and the model server's files: an existing folder open to other
  // accounts is closed to them (the home folder itself, named as the data folder, is not ours to
  // change).
  if (fs::path(root).lexically_normal() != fs::path(homeDir()).lexically_normal()) {
    auto tightened = makeDirOwnerOnly(root);
    if (!tightened) {
      // A missing or non-folder root, or one below a folder this account cannot enter, is
      // reported by the check that follows.
      std::error_code ec;
      if (fs::is_directory(root, ec)) {
        logf("[store] making the data folder private: {}", tightened.error().message());
      }
    } else if (*tightened) {
      logf("[store] the data folder was open to other accounts; it is private now");
    }
  }
  // The start stops there (checkDataDirPrivate): nothing is made in it for another to take over.
  if (auto access = dirAccess(root); !access || *access != DirAccess::kOwnerOnly) return;
  for (const char* sub : {"engine", "models", "adapters", "chats", "logs", "window", "images"}) {
    std::error_code ec;
    fs::create_directories(fs::path(root) / sub, ec);
  }
}

int removeStaleTemporaries() {
  std::string root = dataDir();
  int removed = removeStaleWriteTemps(root);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    std::error_code typeEc;
    if (!e.is_directory(typeEc) || e.is_symlink(typeEc)) continue;
    if (e.path().filename() == "window") continue;
    removed += removeStaleWriteTemps(e.path().string());
  }
  return removed;
}

Result<void> checkDataDir() { return checkDirUsable(dataDir()); }

Result<void> checkDataDirPrivate() {
  const std::string root = dataDir();
  auto access = dirAccess(root);
  if (!access) return fail(access.error());
  // A folder that ensureDirs could not close (not ours, or shared with the sticky bit, as /tmp):
  // another account could plant an mcp.json whose command we would run, or a settings file.
  const char* why = nullptr;
  switch (*access) {
    case DirAccess::kOwnerOnly:
      return {};
    case DirAccess::kOtherOwner:
      why = "another account owns it";
      break;
    case DirAccess::kSharedWrite:
      why = "other accounts may write in it";
      break;
  }
  return fail(ErrorCode::kPermissionDenied, "Tavrin's data folder " + root +
                                                " can be changed by other accounts (" + why +
                                                "); choose another with TAVRIN_HOME");
}

std::string defaultWorkspace() {
  return (fs::path(userDir(UserDir::kDocuments)) / "Tavrin Workspace").string();
}

Result<Json> readJSON(const std::string& path) {
  auto data = readStoredFile(path, kSmallFileLimit);
  if (!data) return fail(data.error());
  return parseJSON(*data);
}

Result<void> writeJSON(const std::string& path, const Json& value, int mode) {
  return writeFileAtomic(path, toJSONIndent(value), mode);
}

}  // namespace tavrin
