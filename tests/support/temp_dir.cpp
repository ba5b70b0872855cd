#include "tests/support/temp_dir.h"

#include <fmt/format.h>

#include <filesystem>
#include <random>

namespace tavrin {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto p = base / fmt::format("tavrin-test-{:08x}{:08x}", rd(), rd());
    std::error_code ec;
    // create_directory fails when the name exists, so two tests never share a folder.
    if (std::filesystem::create_directory(p, ec)) {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);
      path_ = p.string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tavrin
