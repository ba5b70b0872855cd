// Netlify deploy figures: netlifyDeploy of a project of 300 MB of pictures (an index page and 263
// incompressible pictures of 1.14 MB, in 20 folders) to a loopback stand-in for Netlify's API that
// reads the upload and drops it. Figures: the resident memory growth of the deploy (peak during
// it over the resident size before it) and its time. Goal: growth under 64 MiB. The tree lives in
// a fresh temporary folder removed at the end. Run from the Release build:
//   build-release/bench/tavrin_bench_deploy [runs (3)]
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bench_home.h"
#include "bench_memory.h"
#include "bench_result.h"
#include "bench_time.h"
#include "sites/netlify.h"
#include "store/settings.h"
#include "store/workspace.h"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

constexpr int kFolders = 20;
constexpr int kPictures = 263;
constexpr size_t kPictureBytes = 1'140'000;

// Returns the total bytes written.
uint64_t makeProject(const fs::path& dir) {
  std::mt19937_64 rnd(66);
  fs::create_directories(dir);
  std::ofstream(dir / "index.html") << "<!doctype html><html><head></head><body>hi</body></html>\n";
  uint64_t total = 0;
  std::string data(kPictureBytes, '\0');
  for (int i = 0; i < kPictures; ++i) {
    for (size_t k = 0; k + 8 <= data.size(); k += 8) {
      const uint64_t v = rnd();
      std::memcpy(data.data() + k, &v, 8);
    }
    const fs::path sub = dir / ("part-" + std::to_string(i % kFolders));
    fs::create_directories(sub);
    std::ofstream(sub / (std::to_string(i) + ".png"), std::ios::binary) << data;
    total += data.size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string home = bench::benchHome("deploy").string();
  initSettings();
  updateSettings([&](Settings& s) { s.workspace = home + "/ws"; });
  const fs::path dir = fs::path(projectsRoot()) / "bench";
  std::printf("generating a project of %d pictures under %s ...\n", kPictures, dir.c_str());
  const uint64_t bytes = makeProject(dir);
  std::printf("project: %d files, %.1f MB\n", 1 + kPictures, bytes / 1e6);
  auto finish = [&](int code) {
    std::error_code ec;
    fs::remove_all(home, ec);
    return code;
  };

  // Netlify's API, reading each upload as it comes and keeping only its length.
  httplib::Server netlify;
  std::atomic<uint64_t> received{0};
  auto deployed = [&](const httplib::Request&, httplib::Response& res,
                      const httplib::ContentReader& reader) {
    uint64_t n = 0;
    reader([&](const char*, size_t len) {
      n += len;
      return true;
    });
    received = n;
    res.set_content(R"({"id":"site-1","ssl_url":"https://site-1.netlify.app"})",
                    "application/json");
  };
  netlify.Post("/api/v1/sites", deployed);
  netlify.Post("/api/v1/sites/site-1/deploys", deployed);
  const int port = netlify.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { netlify.listen_after_bind(); });
  ::setenv("TAVRIN_NETLIFY_BASE", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  while (!netlify.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<double> times;
  double worstGrowth = 0;
  bool ok = true;
  for (int i = 0; i < runs && ok; ++i) {
    const auto t = bench::Clock::now();
    const double g = bench::growthMiB([&] {
      auto site = netlifyDeploy(Context(), "bench", "t");
      if (!site) {
        std::printf("the deploy failed: %s\n", site.error().message().c_str());
        ok = false;
      }
    });
    times.push_back(bench::msSince(t));
    worstGrowth = std::max(worstGrowth, g);
  }
  netlify.stop();
  serving.join();
  if (!ok) return finish(1);

  const double o = bench::median(times);
  std::printf("upload: %.1f MB\nmedian of %d deploys: %.0f ms\n", received.load() / 1e6, runs, o);
  std::printf("resident growth while deploying: largest %.1f MiB\n", worstGrowth);
  std::printf("goal (growth under 64 MiB): %s\n", worstGrowth < 64 ? "met" : "not met");
  bench::printResult({.figure = "netlify deploy, 300 MB",
                      .goal = "-",
                      .anchor = "-",
                      .ours = o,
                      .met = std::nullopt});
  bench::printResult({.figure = "netlify deploy, resident growth",
                      .goal = "< 64 MiB",
                      .anchor = "-",
                      .ours = worstGrowth,
                      .unit = "MiB",
                      .met = worstGrowth < 64});
  return finish(0);
}
