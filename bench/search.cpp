// search_files figures: a search for a word found in only 10 files of a generated tree of 20,000
// source files (about 200 MB), beside `grep -rIn` (and `grep -rIni`, which, like search_files,
// ignores case) for the same word over the same tree, in one run, from the page cache after one
// untimed pass. Goal: search_files no slower than grep -rIn. The tree lives in a fresh temporary
// folder that is removed at the end. First, the glob matcher on names built to make stars
// backtrack, each row's time per match. Goal: the worst row under 1 ms. Run from the Release
// build ("glob" runs the glob rows alone):
//   build-release/bench/tavrin_bench_search [runs | glob]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_time.h"
#include "platform/run_captured.h"
#include "store/settings.h"
#include "tools/files/search_files.h"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

using bench::median;

constexpr int kDirs = 200;
constexpr int kFilesPerDir = 100;
constexpr size_t kFileBytes = 10000;
constexpr const char* kWord = "zanthoxylum";

// Source-like lines of common words, about kFileBytes per file.
uintmax_t makeTree(const fs::path& root) {
  static const char* words[] = {"int",    "return", "const",  "value",  "index",  "buffer",
                                "while",  "for",    "string", "result", "count",  "node",
                                "parent", "child",  "if",     "else",   "struct", "static",
                                "void",   "error",  "size_t", "data",   "length", "offset"};
  std::mt19937 rng(42);
  std::uniform_int_distribution<size_t> pick(0, std::size(words) - 1);
  std::uniform_int_distribution<int> lineWords(4, 12);
  uintmax_t bytes = 0;
  int marked = 0;
  for (int d = 0; d < kDirs; ++d) {
    fs::path dir = root / ("module" + std::to_string(d)) / "src";
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerDir; ++f) {
      std::string text;
      bool mark = (d * kFilesPerDir + f) % 2000 == 1234 && marked < 10;
      while (text.size() < kFileBytes) {
        text += "    ";
        for (int w = lineWords(rng); w > 0; --w) text += std::string(words[pick(rng)]) + " ";
        text += ";\n";
        if (mark && text.size() > kFileBytes / 2) {
          text += "    // " + std::string(kWord) + " marks this file\n";
          mark = false;
          ++marked;
        }
      }
      std::ofstream(dir / ("file" + std::to_string(f) + ".c"), std::ios::binary) << text;
      bytes += text.size();
    }
  }
  return bytes;
}

double timeMs(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

size_t countLines(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// Each row's median time per globMatch call (over batches of calls); returns the worst, in ms.
double globRows() {
  struct Row {
    std::string pattern, name;
  } rows[] = {
      {"*a*a*a*a*a*a*b", std::string(60, 'a')},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(60, 'a')},
      {"a*a*a*a*a*a*a*a*a*a*a*a*c", std::string(59, 'a') + "b"},
      {"*?*?*?*?*?*?*?*?*?*?!", std::string(60, 'x')},
      {"*[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*.c", std::string(60, 'q') + ".h"},
      {"*é*é*é*é*é*é*x", repeat("é", 30)},
      {repeat("*a", 60) + "b", std::string(255, 'a')},
  };
  std::printf("glob rows (time per match):\n");
  double worst = 0;
  for (const Row& r : rows) {
    constexpr int kBatch = 100;
    bool matched = false;
    std::vector<double> batches;
    for (int b = 0; b < 21; ++b) {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i) matched |= globMatch(r.pattern, r.name);
      batches.push_back(bench::msSince(start) / kBatch);
    }
    double perCall = median(batches);
    worst = std::max(worst, perCall);
    std::printf("  %-44.44s %4zu-byte name  %10.4f ms%s\n", r.pattern.c_str(), r.name.size(),
                perCall, matched ? "  (matched)" : "");
  }
  std::printf("worst glob row: %.4f ms; goal (under 1 ms): %s\n", worst,
              worst < 1 ? "met" : "not met");
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  globRows();
  if (argc > 1 && std::string_view(argv[1]) == "glob") return 0;
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::string home = (fs::temp_directory_path() / "tavrin-bench-XXXXXX").string();
  if (!::mkdtemp(home.data())) return 1;
  ::setenv("TAVRIN_HOME", home.c_str(), 1);
  initSettings();
  fs::path tree = fs::path(home) / "tree";
  std::printf("generating %d files under %s ...\n", kDirs * kFilesPerDir, tree.c_str());
  uintmax_t bytes = makeTree(tree);
  std::printf("tree: %d files, %.0f MB; the word is in 10 files\n", kDirs * kFilesPerDir,
              static_cast<double>(bytes) / 1e6);

  Args args(Json{{"query", kWord}, {"path", tree.string()}});
  auto grep = [&](const char* flags) {
    return runCaptured(SpawnOptions{.argv = {"grep", flags, kWord, tree.string()}},
                       std::chrono::minutes(5));
  };
  // One untimed pass of each, so both read from the page cache.
  ToolOutcome first = toolSearch(Context(), args);
  CapturedRun g = grep("-rIn");
  std::printf("search_files: %s ... (%zu result lines); grep -rIn: %zu lines\n",
              first.text.substr(0, first.text.find('\n')).c_str(), countLines(first.text),
              countLines(g.output));

  std::vector<double> ours, grepMs, grepIMs;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(timeMs([&] { toolSearch(Context(), args); }));
    grepMs.push_back(timeMs([&] { grep("-rIn"); }));
    grepIMs.push_back(timeMs([&] { grep("-rIni"); }));
  }
  double o = median(ours), gr = median(grepMs), gi = median(grepIMs);
  std::printf("median of %d runs:\n", runs);
  std::printf("  search_files   %8.1f ms\n", o);
  std::printf("  grep -rIn      %8.1f ms   (search_files takes %.2fx its time)\n", gr, o / gr);
  std::printf("  grep -rIni     %8.1f ms   (search_files takes %.2fx its time)\n", gi, o / gi);
  std::printf("goal (no slower than grep -rIn): %s\n", o <= gr ? "met" : "not met");

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
