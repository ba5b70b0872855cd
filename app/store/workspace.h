// The user's workspace folder and its projects: where the workspace and its Projects folder are,
// whether a path lies inside a folder, which project a path belongs to, and a project's folder
// from a name the user or the model gave. Folders are created as they are asked for. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/folder_walk.h"

namespace tavrin {

// The workspace folder (setting `workspace`), created when missing, made absolute. Never fails.
std::string workspaceRoot();

// <workspace>/Projects, created when missing. Never fails. Every sub-folder is a project.
std::string projectsRoot();

// Whether `path` is `root` or lies below it. Both are made canonical first (every symbolic link
// followed, also a dangling one: followLinks), so a link inside `root` that points elsewhere is
// outside, a path through a loop of links is never inside, and
// the comparison is by whole path components with letter case counting ("/ws2" is not inside
// "/ws"). A relative path never lies inside an absolute root, nor the other way round.
bool inside(const std::string& root, const std::string& path);

struct ProjectPath {
  std::string project;  // the project folder's name as spelled on disk
  std::string rest;     // the path inside the project, "/" separated
};

// The project of a path strictly below Projects/<name>/; two empty texts for anything else
// (the Projects folder, a project folder itself, a path outside).
ProjectPath projectOf(const std::string& path);

// The folder of the project `name`: every character but ASCII letters, digits, blank, "_", "."
// and "-" is dropped and blanks are trimmed, and the result must be an existing folder directly
// below Projects (a link to a folder outside does not count). Errors: "bad project name"
// (kInvalidArgument) for a name that cleans to "", "." or ".."; "project not found" (kNotFound).
[[nodiscard]] Result<std::string> projectDir(std::string_view name);

// The folder of the project `name` (cleaned as projectDir cleans it), opened: the Projects folder
// once, then the folder of that name from it, never through a link there (so what stood there when
// it was opened is what is read, whatever is renamed or linked in its place later). Its path() is
// projectDir's path. Errors: as projectDir's.
[[nodiscard]] Result<OpenFolder> openProject(std::string_view name);

// The entry page of a project folder, relative to it: "index.html" when the folder has that file
// (see isProjectFile, store/project_files.h), else the first path of its listProjectFiles whose
// lower-cased form ends in ".html" (".htm" does not count), else "".
std::string entryFile(const std::string& folder);

// `name` cleaned as projectDir cleans it.
std::string cleanProjectName(std::string_view name);

}  // namespace tavrin
