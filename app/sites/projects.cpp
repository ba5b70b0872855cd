/*
 * Turns the folders under the projects root into sorted rows, picks a folder name that a caller
 * may write to, and retires a project by renaming its folder into the trash. Listing opens the
 * root once and reaches each project from that open folder. describeProject then fills a row from
 * one file walk, and recentProjectNames takes its names from the same sorted rows.
 */
#include "sites/projects.h"

#include <algorithm>
#include <filesystem>

#include "base/clock.h"
#include "platform/dir_files.h"
#include "platform/folder_walk.h"
#include "platform/fs.h"
#include "sites/project_meta.h"
#include "sites/shares.h"
#include "store/workspace.h"

namespace tavrin {
namespace {

bool hiddenName(const std::string& name) { return name.starts_with('.') || name == "node_modules"; }

ProjectInfo describeProject(const OpenFolder& dir, const std::string& name) {
  ProjectInfo info{.name = name};
  const std::vector<ProjectFile> files = listProjectFiles(dir);
  info.files = static_cast<int64_t>(files.size());
  // `updated` starts at 0, so a folder with no listed files keeps 0 and sorts after dated ones.
  for (const ProjectFile& f : files) info.updated = std::max(info.updated, f.modified);
  // The list is at hand: one walk serves both the count and the entry page.
  info.entry = entryAmong(dir, files);
  info.shares = shareURLs(name);
  info.netlify = readMetaOrEmpty(dir.path()).netlify_url;
  return info;
}

// Whether `dir` may hold a project of the caller's: missing, empty, or holding `marker`.
bool folderFree(const std::filesystem::path& dir, std::string_view marker) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as existing and, not
  // being a directory, as taken.
  auto st = fs::symlink_status(dir, ec);
  if (!fs::exists(st)) return true;
  if (!fs::is_directory(st)) return false;
  if (fs::exists(fs::symlink_status(dir / marker, ec))) return true;
  // `ec` is read after is_empty has set it: a folder that cannot be read counts as taken.
  return fs::is_empty(dir, ec) && !ec;
}

}  // namespace

std::vector<ProjectInfo> listProjects() {
  std::vector<ProjectInfo> out;
  // Each project is listed from the folder opened by its name, never through a link put there.
  auto root = OpenFolder::open(projectsRoot());
  if (!root) return out;
  auto entries = root->list({});
  if (!entries) return out;
  for (const FolderEntry& e : *entries) {
    if (e.kind != EntryKind::kFolder || hiddenName(e.name)) continue;
    auto dir = root->openFolder(e.name);
    if (!dir) continue;
    out.push_back(describeProject(*dir, e.name));
  }
  std::sort(out.begin(), out.end(), [](const ProjectInfo& a, const ProjectInfo& b) {
    // Equal times fall back to the name, which is unique within one folder, so the order is
    // repeatable.
    return a.updated != b.updated ? a.updated > b.updated : a.name < b.name;
  });
  return out;
}

Json projectInfoJSON(const ProjectInfo& p) {
  Json j = Json::object();
  j["name"] = p.name;
  j["files"] = p.files;
  j["updated"] = p.updated;
  j["entry"] = p.entry;
  j["shares"] = mapToJSON(p.shares);
  if (!p.netlify.empty()) j["netlify"] = p.netlify;
  return j;
}

Json projectFileJSON(const ProjectFile& f) {
  Json j = Json::object();
  j["path"] = f.path;
  j["size"] = f.size;
  j["modified"] = f.modified;
  return j;
}

std::string recentProjectNames(size_t n) {
  std::string out;
  const std::vector<ProjectInfo> list = listProjects();
  for (size_t i = 0; i < list.size() && i < n; ++i) {
    if (i > 0) out += ", ";
    out += list[i].name;
  }
  return out;
}

std::string freeProjectFolder(const std::string& name, std::string_view marker) {
  const std::filesystem::path root = projectsRoot();
  if (folderFree(root / name, marker)) return name;
  // With "shop" and "shop-2" taken, the loop returns "shop-3".
  for (int n = 2;; ++n) {
    std::string next = name + "-" + std::to_string(n);
    if (folderFree(root / next, marker)) return next;
  }
}

std::string deleteProject(const std::string& name) {
  auto dir = projectDir(name);
  if (!dir) return "";
  // The share ends before the folder moves, and stays ended if the rename fails.
  stopShare(name);
  const std::string folder = std::filesystem::path(*dir).filename().string();
  const std::string trash = workspaceRoot() + "/.trash";
  std::error_code ec;
  // The result is ignored: an existing trash folder is fine, and a missing one makes the rename
  // below fail.
  std::filesystem::create_directory(trash, ec);
  const std::string to = trash + "/" + folder + "-" + std::to_string(unixNow());
  if (!renameFile(*dir, to)) return "";
  return to;
}

}  // namespace tavrin
