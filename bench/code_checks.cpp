// Code-check figures: checkFile on hostile files of about 4 MiB (the most a check reads), each
// written to a fresh temporary folder, timed best of several runs, beside the time to read and
// decode the same file and beside the goal of one second per file. Run from the Release build:
//   build-release/bench/tavrin_bench_code_checks [runs]
#include "tools/checks/code_checks.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_home.h"
#include "bench_result.h"
#include "platform/fs.h"
#include "tools/files/file_tools.h"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

// Every input below is built to fit in this many bytes, 4,194,304, so that closing parts at the
// end of a file still count as part of what is checked.
constexpr size_t kMax = 4u << 20;

// `unit` repeated to at most `bytes` bytes.
std::string repeated(const std::string& unit, size_t bytes = kMax) {
  std::string s;
  s.reserve(bytes);
  while (s.size() + unit.size() <= bytes) s += unit;
  return s;
}

// `name` is the file's name in the temporary folder, `what` the description printed under its
// figures, and `bytes` the exact content written.
struct Hostile {
  std::string name, what, bytes;
};

std::vector<Hostile> hostileFiles() {
  std::vector<Hostile> out;
  out.push_back({"open.js", "4 MiB of \"(\"", std::string(kMax, '(')});
  out.push_back({"open.css", "4 MiB of \"{\"", std::string(kMax, '{')});
  out.push_back({"tmpl.js", "`${ repeated", repeated("`${")});
  // Unescaped, each line is four bytes: backslash, quote, backslash, newline.
  out.push_back(
      {"continued.js", "lines of \\\"\\ (strings continued by a backslash)", repeated("\\\"\\\n")});
  out.push_back({"closers.js", "4 MiB of \")\"", std::string(kMax, ')')});
  out.push_back({"nested.lua", "nested `while true do`, no ends", repeated("while true do\n")});
  {
    const size_t n = kMax / (14 + 4);
    out.push_back({"nested_ends.lua", "nested `while true do` with their ends",
                   repeated("while true do\n", n * 14) + repeated("end\n", n * 4)});
  }
  // The 20 bytes held back cover the opening line (14) and the closing "end" line (4), so the file
  // stays under kMax.
  out.push_back({"blank_ifs.lua", "ifs after runs of 4,000 blanks in a loop",
                 "while true do\n" +
                     repeated(std::string(4000, ' ') + "if x then end\n", kMax - 20) + "end\n"});
  out.push_back({"comment_ifs.lua", "ifs after 4,000-byte comments in a loop",
                 "while true do\n" +
                     repeated("--[[" + std::string(4000, 'c') + "]] if x then end\n", kMax - 20) +
                     "end\n"});
  out.push_back({"waits.lua", "lines of wait(1)", repeated("wait(1)\n")});
  out.push_back(
      {"long_string.lua", "a [[ string never closed", "x = [[" + repeated("a\n", kMax - 8)});
  out.push_back({"nested.json", "4 MiB of \"[\"", std::string(kMax, '[')});
  out.push_back({"closed.json", "2 MiB of \"[\" closed",
                 std::string(kMax / 2, '[') + std::string(kMax / 2, ']')});
  out.push_back({"scripts.html", "<script> repeated, never closed", repeated("<script>")});
  {
    std::string page;
    // The counter makes each link target different. A line is at most 29 bytes here, so the last
    // one added cannot pass kMax.
    for (int i = 0; page.size() < kMax - 64; ++i) {
      page += "<a href=\"p" + std::to_string(i) + ".html\">x</a>\n";
    }
    out.push_back({"links.html", "distinct missing links", page});
  }
  out.push_back({"body.html", "one 4 MiB script body",
                 "<script>" + repeated("f(a, b);\n", kMax - 30) + "</script>"});
  return out;
}

// The fastest run is the one least disturbed by other work on the machine. `runs` must be at least
// 1, or the starting value of 1e300 is returned.
template <typename Fn>
double bestMs(int runs, Fn fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which becomes one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = bench::benchHome("code-checks");
  std::printf("checkFile on hostile files, best of %d (goal: under 1000 ms each)\n", runs);
  std::printf("%-20s %9s %10s %10s %7s  %s\n", "file", "bytes", "check ms", "read ms", "goal x",
              "first problem");
  double worst = 0;
  // The whole list, 16 files of about 4 MiB, stays in memory until the loop ends.
  for (const Hostile& h : hostileFiles()) {
    const fs::path path = fs::path(dir) / h.name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before checkFile opens it.
    std::ofstream(path, std::ios::binary) << h.bytes;
    FileCheck result;
    const double check = bestMs(runs, [&] { result = checkFile(path); });
    const double read = bestMs(runs, [&] {
      auto b = readFile(path.string());
      if (b) (void)decodeText(*b);
    });
    worst = std::max(worst, check);
    // Without a ';' find returns npos, and substr then keeps the whole text.
    std::string first = result.problems.substr(0, result.problems.find(';'));
    if (first.size() > 60) first = first.substr(0, 57) + "...";
    std::printf("%-20s %9zu %10.1f %10.1f %7.3f  %s\n", h.name.c_str(), h.bytes.size(), check, read,
                check / 1000.0,
                result.checkable ? (first.empty() ? "(clean)" : first.c_str()) : "(not checkable)");
    std::printf("%-20s %s\n", "", h.what.c_str());
  }
  std::printf("slowest: %.1f ms (%.3f of the goal)\n", worst, worst / 1000.0);
  bench::printResult({.figure = "checkFile, slowest hostile file",
                      .goal = "< 1000 ms",
                      .anchor = "-",
                      .ours = worst,
                      .met = worst < 1000});
  fs::remove_all(dir);
  return 0;
}
