// Choosing the checker by file type, and the note for a tool result.

#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "platform/fs.h"
#include "store/workspace.h"
#include "tools/checks/code_checks.h"
#include "tools/checks/lua_checks.h"
#include "tools/files/file_tools.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Files larger than this are not read for a check at all.
constexpr uintmax_t kMaxCheckedBytes = 4u << 20;

struct PageFolders {
  fs::path folder;  // the page's folder
  fs::path root;    // what its links may reach: the workspace, or the folder for a page elsewhere
};

// Both with their links followed, so that a link's place compares with the root by text.
PageFolders pageFolders(const fs::path& folder) {
  auto real = followLinks(folder.string());
  auto ws = followLinks(workspaceRoot());
  if (!real || !ws) return {folder, folder};
  const fs::path rel = fs::path(*real).lexically_relative(*ws);
  const bool inWorkspace = !rel.empty() && *rel.begin() != "..";
  return {*real, inWorkspace ? fs::path(*ws) : fs::path(*real)};
}

}  // namespace

FileCheck checkFile(const fs::path& path) {
  // Only a regular file is read: a pipe or a device could block the turn or never end.
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return {};
  const uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxCheckedBytes) return {};
  auto bytes = readFile(path.string());
  if (!bytes || bytes->size() > kMaxCheckedBytes) return {};
  const std::string text = decodeText(*bytes);

  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : lowerASCII(name.substr(dot));
  std::vector<CodeProblem> found;
  if (ext == ".js" || ext == ".mjs" || ext == ".cjs" || ext == ".ts") {
    found = checkJS(text, 0);
  } else if (ext == ".css") {
    found = checkCSS(text, 0);
  } else if (ext == ".html" || ext == ".htm") {
    const PageFolders f = pageFolders(path.parent_path());
    found = checkHTML(text, f.folder, f.root);
  } else if (ext == ".json") {
    found = checkJSON(text);
  } else if (ext == ".lua" || ext == ".luau") {
    found = checkLua(text);
    if (found.size() < kMaxCodeProblems) {
      for (CodeProblem& p : lintLuau(text, kMaxCodeProblems - found.size()))
        found.push_back(std::move(p));
    }
  } else {
    return {};
  }
  FileCheck out{"", true};
  for (size_t i = 0; i < found.size() && i < kMaxCodeProblems; ++i) {
    if (i > 0) out.problems += "; ";
    out.problems += found[i].text();
  }
  return out;
}

CodeNote checkNote(const fs::path& path) {
  FileCheck c = checkFile(path);
  if (!c.checkable) return {};
  if (c.problems.empty()) return {"✓ Auto-check: no syntax problems found.", true};
  return {
      "⚠ Auto-check found problems in " + path.filename().string() + ": " + c.problems +
          ". Fix them now (read_file the area, then edit_file) before telling the user it's done.",
      false};
}

}  // namespace tavrin
