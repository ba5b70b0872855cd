// search_files figures: a search for a word found in a few files of generated trees of source
// files (8,000 files, and 20,000: the walk's file limit, so that search_files reads every file as
// the others do and all sides do the same work), beside `grep -rIn` and `grep -rIni` (one thread)
// and ripgrep `rg -n -uu` and `rg -ni -uu` (several threads; `rg -j1` for one) for the same word
// over the same tree, in one run, from the page cache after one untimed pass. Every side is a
// process started for each search (search_files in this program started again with "once"), and
// each run takes the sides in the other order than the run before. search_files ignores case and
// runs up to 4 threads. Goal: search_files no slower than grep -rIn. The trees live in a fresh
// temporary folder that is removed at the end. First, the glob matcher on names built to make stars
// backtrack, each row's time per match. Goal: the worst row under 1 ms. Run from the Release build
// ("glob" runs the glob rows alone):
//   build-release/bench/tavrin_bench_search [runs | glob] [larger tree's files (20000, at most)]
//   build-release/bench/tavrin_bench_search once <folder>   (one search_files, its answer printed)
#include <fmt/format.h>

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
#include <thread>
#include <vector>

#include "bench_home.h"
#include "bench_result.h"
#include "bench_time.h"
#include "platform/run_captured.h"
#include "store/settings.h"
#include "tools/files/search_files.h"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

using bench::median;

constexpr int kFilesPerDir = 100;
constexpr size_t kFileLimit = 20000;  // the walk's file limit
constexpr size_t kFileBytes = 10000;
constexpr const char* kWord = "zanthoxylum";

// Source-like lines of common words, about kFileBytes per file: `dirs` folders of kFilesPerDir
// files, numbered on from `first`; the word marks one file in every `every`.
uintmax_t makeTree(const fs::path& root, int dirs, int first, int every, int& marked) {
  static const char* words[] = {"int",    "return", "const",  "value",  "index",  "buffer",
                                "while",  "for",    "string", "result", "count",  "node",
                                "parent", "child",  "if",     "else",   "struct", "static",
                                "void",   "error",  "size_t", "data",   "length", "offset"};
  std::mt19937 rng(42 + first);
  std::uniform_int_distribution<size_t> pick(0, std::size(words) - 1);
  std::uniform_int_distribution<int> lineWords(4, 12);
  uintmax_t bytes = 0;
  for (int d = 0; d < dirs; ++d) {
    fs::path dir = root / ("module" + std::to_string(first / kFilesPerDir + d)) / "src";
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerDir; ++f) {
      std::string text;
      bool mark = (first + d * kFilesPerDir + f) % every == every / 2;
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
  if (argc == 3 && std::string_view(argv[1]) == "once") {
    initSettings();
    ToolOutcome out = toolSearch(Context(), Args(Json{{"query", kWord}, {"path", argv[2]}}));
    std::fwrite(out.text.data(), 1, out.text.size(), stdout);
    return 0;
  }
  const double worstGlob = globRows();
  bench::printResult({.figure = "glob, worst row",
                      .goal = "< 1 ms",
                      .anchor = "-",
                      .ours = worstGlob,
                      .met = worstGlob < 1});
  if (argc > 1 && std::string_view(argv[1]) == "glob") return 0;
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string home = bench::benchHome("search").string();
  initSettings();
  // A larger tree would make search_files stop at its limit while grep and rg read on: not the
  // same work.
  const int bigFiles =
      std::min(static_cast<int>(kFileLimit), argc > 2 ? std::max(200, std::atoi(argv[2])) : 20000);
  const int smallDirs = bigFiles * 2 / 5 / kFilesPerDir, bigDirs = bigFiles / kFilesPerDir;
  fs::path tree = fs::path(home) / "tree";
  std::printf("generating %d files under %s ...\n", bigDirs * kFilesPerDir, tree.c_str());
  int marked = 0, markedSmall = 0;
  const int every = bigDirs * kFilesPerDir / 10;
  uintmax_t smallBytes = makeTree(tree / "part0", smallDirs, 0, every, markedSmall);
  marked = markedSmall;
  uintmax_t bytes = smallBytes + makeTree(tree / "part1", bigDirs - smallDirs,
                                          smallDirs * kFilesPerDir, every, marked);
  std::printf("search_files: up to 4 threads (%u cores here); grep: one thread; rg: %u threads by "
              "default, and -j1 for one\n",
              std::thread::hardware_concurrency(), std::thread::hardware_concurrency());
  const bool haveRg = !runCaptured(SpawnOptions{.argv = {"rg", "--version"}},
                                   std::chrono::seconds(10))
                           .startError;
  if (!haveRg) std::printf("(rg is not installed: apt-get install ripgrep; its rows are left out)\n");

  struct Case {
    const char* name;
    fs::path path;
    int files, marks;
    uintmax_t bytes;
  } cases[] = {{"the smaller tree", tree / "part0", smallDirs * kFilesPerDir, markedSmall,
                smallBytes},
               {"the larger tree", tree, bigDirs * kFilesPerDir, marked, bytes}};
  for (const Case& c : cases) {
    std::printf("\n%s: %d files (the walk's limit: %zu), %.0f MB; the word is in %d files\n",
                c.name, c.files, kFileLimit, static_cast<double>(c.bytes) / 1e6, c.marks);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto run = [&](std::vector<std::string> argv) {
      argv.push_back(c.path.string());
      return runCaptured(SpawnOptions{.argv = argv}, std::chrono::minutes(5));
    };
    struct Side {
      const char* name;
      std::vector<std::string> argv;
      std::vector<double> ms;
      size_t lines = 0;
    };
    // The first side is ours; the word goes before the folder for the others.
    std::vector<Side> sides = {{"search_files", {self, "once"}},
                               {"grep -rIn", {"grep", "-rIn", kWord}},
                               {"grep -rIni", {"grep", "-rIni", kWord}}};
    if (haveRg) {
      sides.push_back({"rg -n -uu", {"rg", "-n", "-uu", kWord}});
      sides.push_back({"rg -ni -uu", {"rg", "-ni", "-uu", kWord}});
      sides.push_back({"rg -n -uu -j1", {"rg", "-n", "-uu", "-j1", kWord}});
    }
    // One untimed pass of each, so all read from the page cache.
    const std::string answer = run(sides[0].argv).output;
    for (Side& s : sides) s.lines = countLines(run(s.argv).output);
    for (int i = 0; i < runs; ++i) {
      for (size_t k = 0; k < sides.size(); ++k) {
        Side& s = sides[i % 2 ? sides.size() - 1 - k : k];
        s.ms.push_back(timeMs([&] { run(s.argv); }));
      }
    }
    const double o = median(sides[0].ms), grep = median(sides[1].ms);
    // What each side covered: the files it read and the matching lines it printed.
    const size_t stop = answer.find("The walk stopped");
    std::string head = answer.substr(0, answer.find('\n'));
    if (head.ends_with(':')) head.pop_back();
    std::printf("  covered: %-16s %s; %s\n", "search_files",
                stop == std::string::npos ? "every file" : "the files up to its limit",
                head.c_str());
    if (stop != std::string::npos) {
      std::printf("  NOT the same work: %s\n",
                  answer.substr(stop, answer.find('\n', stop) - stop).c_str());
    }
    for (size_t k = 1; k < sides.size(); ++k) {
      std::printf("  covered: %-16s every file; %zu lines\n", sides[k].name, sides[k].lines);
    }
    std::printf(
        "  median of %d runs, a process started for each search, the order turned each run:\n",
        runs);
    std::printf("    %-16s %8.1f ms\n", "search_files", o);
    for (size_t k = 1; k < sides.size(); ++k) {
      const double m = median(sides[k].ms);
      std::printf("    %-16s %8.1f ms   (search_files takes %.2fx its time)\n", sides[k].name, m,
                  m > 0 ? o / m : 0);
    }
    std::printf("  goal (no slower than grep -rIn): %s\n", o <= grep ? "met" : "not met");
    bench::printResult({.figure = fmt::format("search_files, {} files", c.files),
                        .goal = "<= grep -rIn",
                        .anchor = "grep -rIn",
                        .anchorValue = grep,
                        .ours = o,
                        .met = o <= grep});
  }

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
