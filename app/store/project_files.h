// The files of one project folder, as the projects list, the file list, the zip and the entry page
// see them: hidden entries and node_modules left out, at most kMaxProjectFiles. Reads the file
// system on each call; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/folder_walk.h"

namespace tavrin {

// The most files a project lists (the cap is reached in walk order; see listProjectFiles).
inline constexpr size_t kMaxProjectFiles = 2001;

struct ProjectFile {
  std::string path;      // relative to the project folder, "/" separated
  int64_t size = 0;      // bytes
  int64_t modified = 0;  // Unix seconds
};

// The files below the folder `dir`: walked depth first, each folder's entries in byte order of
// their names; an entry whose name begins with "." or is "node_modules" is neither entered nor
// listed. Every folder below is reached from `dir`'s descriptor by its names, never by a path
// again, and a link is never entered as a folder (so a link loop cannot trap the walk, and a folder
// swapped for a link meanwhile is not read). Only regular files are listed (never a FIFO or a
// device), and a symbolic link only when it leads to a regular file inside `dir` (OpenFolder::find,
// platform/folder_walk.h). Once kMaxProjectFiles are listed the rest of the walk lists nothing; the
// result is then sorted by `path`, byte by byte. What cannot be read (a folder that cannot be
// opened, a file removed meanwhile) is left out.
std::vector<ProjectFile> listProjectFiles(const OpenFolder& dir);
// The same for the folder at the path `dir` (links in it followed); a missing folder gives an
// empty list.
std::vector<ProjectFile> listProjectFiles(const std::string& dir);

// Whether `rel` (relative to `dir`) is a file listProjectFiles would list, were it not hidden
// or past the cap: a regular file, or a link to one inside `dir`.
bool isProjectFile(const OpenFolder& dir, const std::string& rel);
bool isProjectFile(const std::string& dir, const std::string& rel);

// The entry page among `files` of the folder `dir`: "index.html" when isProjectFile says so, else
// the first path of `files` whose lower-cased form ends in ".html", else "".
std::string entryAmong(const OpenFolder& dir, const std::vector<ProjectFile>& files);
std::string entryAmong(const std::string& dir, const std::vector<ProjectFile>& files);

}  // namespace tavrin
