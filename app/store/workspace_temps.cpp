/*
 * Sweeps the workspace root first, then each real folder the recursive walk reaches, and adds up
 * the removals.
 */
#include "store/workspace_temps.h"

#include <filesystem>

#include "platform/user_file.h"
#include "store/workspace.h"

namespace tavrin {

int removeStaleWorkspaceTemps() {
  namespace fs = std::filesystem;
  constexpr int kMaxFolders = 5000;
  std::string root = workspaceRoot();
  int removed = removeStaleUserFileTemps(root);
  // The root counts as the first folder, so the walk sweeps at most 4999 more.
  int folders = 1;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from `ec`, so an entry whose type cannot be read does not end the walk.
    std::error_code typeEc;
    if (it->is_symlink(typeEc) || !it->is_directory(typeEc)) continue;
    if (++folders > kMaxFolders) break;
    removed += removeStaleUserFileTemps(it->path().string());
  }
  return removed;
}

}  // namespace tavrin
