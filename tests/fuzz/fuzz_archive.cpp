// Unpacking a downloaded archive (tar.gz, tar.bz2, zip or any other bytes) into a folder: whatever
// the entries' names, kinds and links, nothing is written outside the destination, and every
// symbolic link made in it points inside it; with the voice's stricter rules (chosen by an odd
// input length) no link is made at all. Small limits keep each run short.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fetch/archive.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using tavrin::fuzz::require;

namespace {

// Inside `root`: "in.bin", the folders "a" and "a/b" and the destination "a/b/out".
bool expected(const fs::path& rel) {
  const std::string s = rel.generic_string();
  return s == "in.bin" || s == "a" || s == "a/b" || s == "a/b/out" || s.starts_with("a/b/out/");
}

bool within(const fs::path& root, const fs::path& p) {
  const fs::path rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  static tavrin::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path out = root / "a" / "b" / "out";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) fs::remove_all(e.path(), ec);
  fs::create_directories(out, ec);
  const fs::path in = root / "in.bin";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const bool strict = size % 2 == 1;
  (void)tavrin::unzip(in.string(), out.string(), {.maxBytes = 1 << 20, .maxEntries = 64},
                      {.absoluteInside = strict, .noLinks = strict});
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    require(expected(p.lexically_relative(root)), "an entry was written outside the destination");
    if (it->is_symlink(ec)) {
      require(!strict, "a link was made under the rules without links");
      const fs::path target = fs::weakly_canonical(p.parent_path() / fs::read_symlink(p, ec), ec);
      require(within(out, target), "a link points out of the destination");
    }
  }
  return 0;
}
