// Projects list figures: listProjects over 40 projects of 2,000 files each (20 folders of 100),
// one of which also holds a node_modules folder of 100,000 files, beside
//   find Projects -name node_modules -prune -o -name '.*' -prune -o -type f -printf '%P %s %T@\n' |
//   sort
// on the same tree, in one run, from the page cache after one untimed pass of each. The projects
// list is read on each opening of the projects view and for a chat's status notes. Goal:
// listProjects no slower than find. The tree lives in a fresh temporary folder removed at the end.
// Run from the Release build:
//   build-release/bench/tavrin_bench_projects [runs (5)]
#include "sites/projects.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_home.h"
#include "bench_result.h"
#include "bench_time.h"
#include "platform/run_captured.h"
#include "store/settings.h"
#include "store/workspace.h"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

constexpr int kProjects = 40;
constexpr int kFoldersPerProject = 20;
constexpr int kFilesPerFolder = 100;
constexpr int kModules = 100000;
constexpr int kModulesPerFolder = 1000;

void touch(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void makeTree(const fs::path& projects) {
  for (int p = 0; p < kProjects; ++p) {
    const fs::path dir = projects / ("project-" + std::to_string(p));
    for (int f = 0; f < kFoldersPerProject; ++f) {
      const fs::path sub = dir / ("part-" + std::to_string(f));
      fs::create_directories(sub);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        touch((sub / ("page-" + std::to_string(i) + ".html")).string(), "<p>hello</p>\n");
      }
    }
    touch((dir / ".tavrin.json").string(), "{}");
  }
  const fs::path modules = projects / "project-0" / "node_modules";
  for (int i = 0; i < kModules; ++i) {
    if (i % kModulesPerFolder == 0) {
      fs::create_directories(modules / ("pkg-" + std::to_string(i / kModulesPerFolder)));
    }
    touch((modules / ("pkg-" + std::to_string(i / kModulesPerFolder)) /
           ("m" + std::to_string(i) + ".js"))
              .string(),
          "x");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string home = bench::benchHome("projects").string();
  initSettings();
  updateSettings([&](Settings& s) { s.workspace = home + "/ws"; });
  const fs::path projects = projectsRoot();
  std::printf("generating %d projects of %d files and a node_modules of %d files under %s ...\n",
              kProjects, kFoldersPerProject * kFilesPerFolder, kModules, projects.c_str());
  makeTree(projects);

  const std::string findCmd =
      "find . -mindepth 1 -name node_modules -prune -o -name '.*' -prune -o -type f -printf "
      "'%P %s %T@\\n' | sort";
  auto runFind = [&] {
    return runCaptured(SpawnOptions{.argv = {"bash", "-c", findCmd}, .dir = projects.string()},
                       CaptureRules{.limit = std::chrono::minutes(5), .maxOutput = 64 << 20});
  };
  // One untimed pass of each, so both read from the page cache.
  const std::vector<ProjectInfo> list = listProjects();
  const CapturedRun first = runFind();
  int64_t files = 0;
  for (const ProjectInfo& p : list) files += p.files;
  const size_t lines =
      static_cast<size_t>(std::count(first.output.begin(), first.output.end(), '\n'));

  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(bench::medianMs(1, [] { (void)listProjects(); }));
    theirs.push_back(bench::medianMs(1, [&] { (void)runFind(); }));
  }
  const double o = bench::median(ours), t = bench::median(theirs);
  std::printf("listProjects: %zu projects, %lld files; find: %zu lines\n", list.size(),
              static_cast<long long>(files), lines);
  std::printf("median of %d runs:\n  %-14s %8.1f ms\n  %-14s %8.1f ms\n", runs, "listProjects", o,
              "find | sort", t);
  std::printf("goal (listProjects no slower than find): %s\n", o <= t ? "met" : "not met");
  bench::printResult({.figure = "listProjects",
                      .goal = "<= find | sort",
                      .anchor = "find | sort",
                      .anchorValue = t,
                      .ours = o,
                      .met = o <= t});
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
