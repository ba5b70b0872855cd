// Runs a fuzz target's LLVMFuzzerTestOneInput on every file of the given folders (or on the given
// files), as libFuzzer would, without the fuzzer: the test build replays the kept inputs with it.
// A target finds a fault by aborting; an empty folder is a mistake too, since every target keeps
// at least one input, and so is a kept input that no longer reaches the code under test (the
// target marks that with fuzz::reached).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// Replays one input; whether it reached the code under test.
bool replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
  // A copy of its own, so reading past the end shows under the address sanitizer.
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  const uint64_t before = tavrin::fuzz::reachedCount().load();
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
  return tavrin::fuzz::reachedCount().load() > before;
}

}  // namespace

int main(int argc, char** argv) {
  size_t inputs = 0;
  std::vector<fs::path> missed;
  auto run = [&](const fs::path& f) {
    if (!replay(f)) missed.push_back(f);
    ++inputs;
  };
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) run(f);
    } else if (fs::is_regular_file(arg)) {
      run(arg);
    } else {
      std::fprintf(stderr, "no such file or folder: %s\n", argv[i]);
      return 2;
    }
  }
  if (inputs == 0) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  std::fprintf(stderr, "%zu inputs replayed, %zu reached the code under test\n", inputs,
               inputs - missed.size());
  for (const auto& f : missed) {
    std::fprintf(stderr, "did not reach the code under test: %s\n", f.c_str());
  }
  return missed.empty() ? 0 : 1;
}
