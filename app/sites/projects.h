// The projects list: one row per folder of the workspace's Projects folder, newest change first.
// Reads the file system on each call; no lock or memory of its own. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

struct ProjectInfo {
  std::string name;     // the folder name
  int64_t files = 0;    // the files counted, at most 2001
  int64_t updated = 0;  // the newest modification time of those files, Unix seconds; 0: none
};

// Every folder of Projects whose name neither begins with "." nor is "node_modules" (plain files
// are ignored), with its files (hidden files and folders and node_modules left out), newest
// `updated` first, then by name. An unreadable Projects folder gives an empty list; unreadable
// entries below it are left out.
std::vector<ProjectInfo> listProjects();

// The names of the `n` most recently changed projects joined with ", "; empty when there are
// none.
std::string recentProjectNames(size_t n);

}  // namespace tavrin
