// The projects list and project removal: one row per folder of the workspace's Projects folder,
// newest change first. Reads the file system on each call; no lock or memory of its own (share
// addresses come from the share registry). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/project_files.h"

namespace tavrin {

struct ProjectInfo {
  std::string name;     // the folder name
  int64_t files = 0;    // the files listed (listProjectFiles), at most kMaxProjectFiles
  int64_t updated = 0;  // the newest modification time of those files, Unix seconds; 0: none
  std::string entry;    // the entry page (entryFile), "" when none
  std::map<std::string, std::string> shares;  // "lan" and/or "public" (shareURLs)
  std::string netlify;                        // netlify_url of .tavrin.json, "" when none
};

// Every folder of Projects whose name neither begins with "." nor is "node_modules" (plain files
// are ignored), newest `updated` first, then by name. An unreadable Projects folder gives an empty
// list; unreadable entries below it are left out.
std::vector<ProjectInfo> listProjects();

// {"name","files","updated","entry","shares","netlify"}; `netlify` left out when empty.
Json projectInfoJSON(const ProjectInfo& p);
// {"path","size","modified"}.
Json projectFileJSON(const ProjectFile& f);

// The names of the `n` most recently changed projects joined with ", "; empty when there are
// none.
std::string recentProjectNames(size_t n);

// The first of "<name>", "<name>-2", "<name>-3", ... under Projects whose folder is missing,
// empty, or holds an entry named `marker` (a project the caller made, which it may write again);
// a plain file or a link in the way is never free.
std::string freeProjectFolder(const std::string& name, std::string_view marker);

// Deletes the project `name` (cleaned as projectDir cleans it): stops its share and moves its
// folder to <workspace>/.trash/<folder>-<Unix seconds>. Returns the trash path, or "" when
// nothing moved (no such project, or the move failed; the folder then stays).
std::string deleteProject(const std::string& name);

}  // namespace tavrin
