#include "http/embedded_files.h"

#include <algorithm>

namespace tavrin {

const EmbeddedFile* findEmbedded(std::span<const EmbeddedFile> files, std::string_view name) {
  auto it = std::lower_bound(
      files.begin(), files.end(), name,
      [](const EmbeddedFile& f, std::string_view n) { return std::string_view(f.name) < n; });
  if (it == files.end() || std::string_view(it->name) != name) return nullptr;
  return &*it;
}

}  // namespace tavrin
