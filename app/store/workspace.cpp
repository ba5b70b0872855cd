/*
 * Works out the workspace and Projects folders from the settings, and decides which paths and
 * project names belong to them. Containment is a comparison of canonical paths, component by
 * component, so links and ".." are resolved before anything is compared. A project name is cleaned
 * to a single path component first; projectDir then checks where that folder really leads, while
 * openProject opens it from the opened Projects folder. workspaceRoot reads the setting anew on
 * each call, so the roots follow a changed setting.
 */
#include "store/workspace.h"

#include <filesystem>

#include "platform/fs.h"
#include "store/data_dir.h"
#include "store/project_files.h"
#include "store/settings.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The canonical form of `p` (every link followed, a dangling last one too, "." and ".."
// resolved), without a trailing separator; nullopt when it cannot be formed. A dangling link must
// count where it points: writing through it creates its target there.
std::optional<fs::path> canonicalForm(const fs::path& p) {
  auto followed = followLinks(p.string());
  if (!followed) return std::nullopt;
  fs::path c = fs::path(*followed).lexically_normal();
  // lexically_normal keeps a trailing "/" as an empty last component, which would match nothing in
  // relativeInside: "/ws/" must become "/ws" for "/ws/a" to be inside. The second test leaves "/"
  // itself alone.
  if (!c.has_filename() && c.has_relative_path()) c = c.parent_path();
  return c;
}

// The components of `p` below `root`, both canonical; nullopt when `p` is not inside.
std::optional<fs::path> relativeInside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *q != *r) return std::nullopt;
  }
  // When the paths are equal nothing is left to append, so the result is an empty path, not
  // nullopt; inside counts that as inside.
  fs::path rest;
  for (; q != p.end(); ++q) rest /= *q;
  return rest;
}

}  // namespace

std::string workspaceRoot() {
  std::string ws = getSettings().workspace;
  if (ws.empty()) ws = defaultWorkspace();
  std::error_code ec;
  fs::path p = fs::absolute(ws, ec);
  if (ec) p = ws;
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // drop a trailing "/"
  // The path is returned whether or not the folder could be created; a failure shows only when the
  // caller uses it.
  fs::create_directories(p, ec);
  return p.string();
}

std::string projectsRoot() {
  fs::path p = fs::path(workspaceRoot()) / "Projects";
  std::error_code ec;
  // Makes one level only, relying on workspaceRoot having made the parent.
  fs::create_directory(p, ec);
  return p.string();
}

bool inside(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return false;
  if (fs::path(root).is_absolute() != fs::path(path).is_absolute()) return false;
  auto r = canonicalForm(root);
  auto p = canonicalForm(path);
  return r && p && relativeInside(*r, *p).has_value();
}

ProjectPath projectOf(const std::string& path) {
  if (path.empty() || !fs::path(path).is_absolute()) return {};
  auto r = canonicalForm(projectsRoot());
  auto p = canonicalForm(path);
  if (!r || !p) return {};
  auto rel = relativeInside(*r, *p);
  if (!rel) return {};
  std::string s = rel->generic_string();
  // "shop/images/a.png" splits into "shop" and "images/a.png". A project folder itself leaves
  // "shop", without a slash, and so gives two empty texts.
  size_t slash = s.find('/');
  if (slash == std::string::npos || slash == 0) return {};
  return {s.substr(0, slash), s.substr(slash + 1)};
}

std::string cleanProjectName(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Separators are dropped, so the result can never name more than one path component: "../x"
    // becomes "..x".
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == ' ' || c == '_' || c == '.' || c == '-';
    if (ok) out += c;
  }
  size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(' ');
  return out.substr(b, e - b + 1);
}

Result<std::string> projectDir(std::string_view name) {
  std::string clean = cleanProjectName(name);
  // Tested after cleaning, because "/.." only becomes ".." once its slash is gone.
  if (clean.empty() || clean == "." || clean == "..") {
    return fail(Error::invalid("bad project name"));
  }
  std::string root = projectsRoot();
  fs::path dir = fs::path(root) / clean;
  std::error_code ec;
  // is_directory follows links, so a link to a folder passes here and the canonical comparison
  // below has to decide.
  if (!fs::is_directory(dir, ec)) return fail(Error::notFound("project not found"));
  // A link to a folder elsewhere is no project of this workspace.
  auto r = canonicalForm(root);
  auto d = canonicalForm(dir);
  if (!r || !d) return fail(Error::notFound("project not found"));
  auto rel = relativeInside(*r, *d);
  // Exactly one component means directly below Projects. A link to Projects itself gives 0 and one
  // to shop/images gives 2; a link to a sibling project gives 1 and is accepted, under the link's
  // own name.
  if (!rel || std::distance(rel->begin(), rel->end()) != 1) {
    return fail(Error::notFound("project not found"));
  }
  return dir.string();
}

Result<OpenFolder> openProject(std::string_view name) {
  std::string clean = cleanProjectName(name);
  if (clean.empty() || clean == "." || clean == "..") {
    return fail(Error::invalid("bad project name"));
  }
  auto root = OpenFolder::open(projectsRoot());
  if (!root) return fail(Error::notFound("project not found"));
  auto dir = root->openFolder(clean);
  if (!dir) return fail(Error::notFound("project not found"));
  return dir;
}

std::string entryFile(const std::string& folder) {
  if (isProjectFile(folder, "index.html")) return "index.html";
  return entryAmong(folder, listProjectFiles(folder));
}

}  // namespace tavrin
