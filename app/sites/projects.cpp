#include "sites/projects.h"

#include <algorithm>
#include <filesystem>

#include "platform/dir_files.h"
#include "store/workspace.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMaxListedFiles = 2001;
constexpr int64_t kNsPerSecond = 1'000'000'000;

bool hiddenName(const std::string& name) { return name.starts_with('.') || name == "node_modules"; }

ProjectInfo scanProject(const fs::path& dir) {
  ProjectInfo info{.name = dir.filename().string()};
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeErr;
    const bool folder = it->is_directory(typeErr);
    if (hiddenName(name)) {
      if (folder) it.disable_recursion_pending();
      continue;
    }
    if (folder || info.files >= kMaxListedFiles) continue;
    auto st = statRegularFile(it->path().string());
    if (!st) continue;
    ++info.files;
    info.updated = std::max(info.updated, st->mtimeNs / kNsPerSecond);
  }
  return info;
}

}  // namespace

std::vector<ProjectInfo> listProjects() {
  std::vector<ProjectInfo> out;
  std::error_code ec;
  for (fs::directory_iterator it(projectsRoot(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code typeErr;
    if (!it->is_directory(typeErr) || hiddenName(it->path().filename().string())) continue;
    out.push_back(scanProject(it->path()));
  }
  std::sort(out.begin(), out.end(), [](const ProjectInfo& a, const ProjectInfo& b) {
    return a.updated != b.updated ? a.updated > b.updated : a.name < b.name;
  });
  return out;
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

}  // namespace tavrin
