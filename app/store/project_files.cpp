#include "store/project_files.h"

#include <algorithm>

#include "base/text.h"
#include "platform/dir_files.h"
#include "platform/folder_walk.h"

namespace tavrin {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

bool hiddenName(const std::string& name) { return name.starts_with('.') || name == "node_modules"; }

std::vector<std::string> elementsOf(const std::string& rel) {
  const std::vector<std::string_view> parts = splitOn(rel, '/');
  return {parts.begin(), parts.end()};
}

// The regular file at `rel`, a link there followed only while it stays inside `root`.
Result<DirFile> fileAt(const OpenFolder& root, const std::string& rel) {
  auto item = root.find(elementsOf(rel));
  if (!item) return fail(item.error());
  if (item->isFolder) return fail(Error::notFound("reading " + rel + ": a folder"));
  return item->file.info();
}

// "index.html" when the folder has it, else the first page of `files`, else "".
std::string firstPage(bool hasIndex, const std::vector<ProjectFile>& files) {
  if (hasIndex) return "index.html";
  for (const ProjectFile& f : files) {
    if (lowerASCII(f.path).ends_with(".html")) return f.path;
  }
  return "";
}

// Every folder is listed from the project's descriptor by its names: a folder swapped for a link
// meanwhile is not entered, and the walk never leaves the folder opened.
struct Walk {
  const OpenFolder& root;
  std::vector<ProjectFile> files;

  void add(std::string rel, int64_t size, int64_t mtimeNs) {
    if (files.size() >= kMaxProjectFiles) return;
    files.push_back({std::move(rel), size, mtimeNs / kNsPerSecond});
  }

  // `names` leads from the root to the folder; `rel` is its path with a trailing "/" ("" for the
  // root).
  void folder(std::vector<std::string>& names, const std::string& rel) {
    auto entries = root.list(names);
    if (!entries) return;
    std::sort(entries->begin(), entries->end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    for (FolderEntry& e : *entries) {
      if (hiddenName(e.name)) continue;
      std::string path = rel + e.name;
      switch (e.kind) {
        case EntryKind::kFile:
          add(std::move(path), static_cast<int64_t>(e.size), e.mtimeNs);
          break;
        case EntryKind::kFolder:
          names.push_back(e.name);
          folder(names, path + "/");
          names.pop_back();
          break;
        case EntryKind::kLink:
          if (files.size() >= kMaxProjectFiles) break;
          if (auto t = fileAt(root, path)) {
            add(std::move(path), static_cast<int64_t>(t->size), t->mtimeNs);
          }
          break;
        case EntryKind::kOther:
          break;
      }
    }
  }
};

}  // namespace

std::vector<ProjectFile> listProjectFiles(const OpenFolder& dir) {
  Walk w{.root = dir};
  std::vector<std::string> names;
  w.folder(names, "");
  std::sort(w.files.begin(), w.files.end(),
            [](const ProjectFile& a, const ProjectFile& b) { return a.path < b.path; });
  return std::move(w.files);
}

std::vector<ProjectFile> listProjectFiles(const std::string& dir) {
  auto root = OpenFolder::open(dir);
  if (!root) return {};
  return listProjectFiles(*root);
}

bool isProjectFile(const OpenFolder& dir, const std::string& rel) {
  return fileAt(dir, rel).has_value();
}

bool isProjectFile(const std::string& dir, const std::string& rel) {
  auto root = OpenFolder::open(dir);
  return root && isProjectFile(*root, rel);
}

std::string entryAmong(const OpenFolder& dir, const std::vector<ProjectFile>& files) {
  return firstPage(isProjectFile(dir, "index.html"), files);
}

std::string entryAmong(const std::string& dir, const std::vector<ProjectFile>& files) {
  return firstPage(isProjectFile(dir, "index.html"), files);
}

}  // namespace tavrin
