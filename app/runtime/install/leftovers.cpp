#include "runtime/install/leftovers.h"

#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "store/data_dir.h"
#include "updates/updates.h"

namespace tavrin {

// The engine install stages each variant in engine/<variant>.new and removes it itself on
// success or failure; one left at start-up is from a run killed mid-install (the next install
// would clear it too, but only for the same variant). Its downloads resume from the .part files,
// which stay; only the atomic-write temporaries of their progress records go.
int removeDownloadLeftovers() {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  int removed = removeStaleUpdateFiles(0s);
  const std::string engine = pathIn({"engine"});
  removed += removeStaleWriteTemps(pathIn({"engine", "_downloads"}));
  std::error_code ec;
  for (fs::directory_iterator it(engine, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_symlink(typeEc) || !it->is_directory(typeEc)) continue;
    const std::string name = it->path().filename().string();
    if (name.size() <= 4 || !name.ends_with(".new")) continue;
    std::error_code rmEc;
    if (fs::remove_all(it->path(), rmEc) != static_cast<std::uintmax_t>(-1) && !rmEc) ++removed;
  }
  return removed;
}

}  // namespace tavrin
