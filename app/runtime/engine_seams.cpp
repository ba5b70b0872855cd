#include "runtime/engine_seams.h"

#include <filesystem>

#include "core/data_dir.h"

namespace tavrin {

bool modelDownloaded(const ModelSpec& model) {
  std::error_code ec;
  auto size = std::filesystem::file_size(pathIn({"models", model.file}), ec);
  return !ec && static_cast<int64_t>(size) == model.size;
}

void brainAutoUpgrade() {}
void fillEditionPrompts() {}

}  // namespace tavrin
