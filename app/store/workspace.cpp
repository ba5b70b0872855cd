#include "store/workspace.h"

#include <filesystem>

#include "store/data_dir.h"
#include "store/settings.h"

namespace tavrin {

std::string workspaceRoot() {
  namespace fs = std::filesystem;
  std::string ws = getSettings().workspace;
  if (ws.empty()) ws = defaultWorkspace();
  std::error_code ec;
  fs::path p = fs::absolute(ws, ec);
  if (ec) p = ws;
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // drop a trailing "/"
  fs::create_directories(p, ec);
  return p.string();
}

}  // namespace tavrin
