// Project zip figures: GET /api/projects/{name}/zip of a project of 2,001 files and 300 MB (an
// index page, 1,800 text files of 40 KB and 200 incompressible assets of 1.14 MB, in 20 folders)
// served by the program's own server on loopback to a client that drops the bytes, beside
//   zip -qr - . > /dev/null
// (Debian's zip, writing its archive as a stream too) in the project folder, in one run, from the
// page cache after one untimed pass of zip. The first answer's resident memory growth (peak
// during the answer over the resident size before it) is the one of a fresh program; later
// answers show what stays. Goals: the route within 1.5x of zip's time, under 32 MB of growth.
// The tree lives in a fresh temporary folder removed at the end. Run from the Release build:
//   build-release/bench/tavrin_bench_zip [runs (3)]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_home.h"
#include "bench_memory.h"
#include "bench_result.h"
#include "bench_time.h"
#include "http/listen_port.h"
#include "http/route_group.h"
#include "http/router.h"
#include "http/server.h"
#include "platform/process.h"
#include "platform/run_captured.h"
#include "platform/tcp_socket.h"
#include "sites/routes.h"
#include "store/settings.h"
#include "store/workspace.h"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

constexpr int kFolders = 20;
constexpr int kTexts = 1800;
constexpr size_t kTextBytes = 40'000;
constexpr int kAssets = 200;
constexpr size_t kAssetBytes = 1'140'000;

void writeFile(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Page-like text: words from a small list, in lines, varying by seed.
std::string text(std::mt19937_64& rnd) {
  static const char* kWords[] = {"<div class=\"card\">", "</div>", "function", "return", "const",
                                 "color:", "#1f2937;", "margin:", "0 auto;", "the", "project",
                                 "<p>", "</p>", "data-id=", "let", "=>", "{", "}", "\n"};
  std::string out;
  out.reserve(kTextBytes + 32);
  while (out.size() < kTextBytes) {
    out += kWords[rnd() % std::size(kWords)];
    out += rnd() % 7 == 0 ? '\n' : ' ';
    if (rnd() % 11 == 0) out += std::to_string(rnd() % 100000);
  }
  out.resize(kTextBytes);
  return out;
}

std::string noise(std::mt19937_64& rnd) {
  std::string out(kAssetBytes, '\0');
  for (size_t i = 0; i + 8 <= out.size(); i += 8) {
    const uint64_t v = rnd();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Returns the total bytes written.
uint64_t makeProject(const fs::path& dir) {
  std::mt19937_64 rnd(66);
  uint64_t total = 0;
  fs::create_directories(dir);
  const std::string index = "<!doctype html><html><head><title>Bench</title></head><body>hi</body>"
                            "</html>\n";
  writeFile(dir / "index.html", index);
  total += index.size();
  writeFile(dir / ".tavrin.json", "{}");
  for (int i = 0; i < kTexts + kAssets; ++i) {
    const fs::path sub = dir / ("part-" + std::to_string(i % kFolders));
    fs::create_directories(sub);
    const bool asset = i % ((kTexts + kAssets) / kAssets) == 0;
    const std::string data = asset ? noise(rnd) : text(rnd);
    writeFile(sub / (std::to_string(i) + (asset ? ".png" : i % 3 ? ".html" : ".js")), data);
    total += data.size();
  }
  return total;
}

// The program's route, served on loopback as the program serves it.
struct Server {
  Server() {
    auto fd = openLoopbackListener(0);
    if (!fd) return;
    port = socketLocalPort(*fd);
    setListenPort(port);
    Router r;
    RouteGroup group(r);
    projectRoutes(group);
    auto router = std::make_shared<const Router>(std::move(r));
    http = std::make_unique<HttpServer>(
        [router](Request& req, ResponseWriter& w) { router->serve(req, w); });
    if (!http->start(*fd)) http.reset();
  }
  int port = 0;
  std::unique_ptr<HttpServer> http;
};

// Downloads the zip and drops it; the bytes of the answer (head and chunk framing included), 0
// when the answer was not a 200.
uint64_t fetchZip(int port, const std::string& name) {
  auto fd = connectLoopback(port);
  if (!fd) return 0;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  (void)sendAll(*fd, "GET /api/projects/" + name + "/zip HTTP/1.1\r\nHost: " + host +
                         "\r\nConnection: close\r\n\r\n");
  std::vector<char> buf(256 * 1024);
  uint64_t total = 0;
  bool ok = false;
  for (;;) {
    auto n = recvSome(*fd, buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (total == 0) ok = std::string_view(buf.data(), *n).starts_with("HTTP/1.1 200");
    total += *n;
  }
  closeSocket(*fd);
  return ok ? total : 0;
}

bool runZip(const fs::path& dir) {
  auto child = spawnProcess(SpawnOptions{.argv = {"zip", "-qr", "-", "."},
                                         .dir = dir.string(),
                                         .output = SpawnOptions::Output::kDiscard});
  return child && (*child)->wait().ok();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string home = bench::benchHome("zip").string();
  initSettings();
  updateSettings([&](Settings& s) { s.workspace = home + "/ws"; });
  const fs::path dir = fs::path(projectsRoot()) / "bench";
  std::printf("generating a project of %d files under %s ...\n", 1 + kTexts + kAssets,
              dir.c_str());
  const uint64_t bytes = makeProject(dir);
  std::printf("project: %d files, %.1f MB\n", 1 + kTexts + kAssets, bytes / 1e6);

  auto finish = [&](int code) {
    std::error_code ec;
    fs::remove_all(home, ec);
    return code;
  };
  Server server;
  if (!server.http) {
    std::printf("the server did not start\n");
    return finish(1);
  }
  const bool haveZip = runZip(dir);  // also the untimed pass that fills the page cache
  if (!haveZip) std::printf("zip did not run (Debian's zip: scripts/setup installs it)\n");

  uint64_t answered = 0;
  const double firstGrowth = bench::growthMiB([&] { answered = fetchZip(server.port, "bench"); });
  if (answered == 0) {
    std::printf("the zip route failed\n");
    return finish(1);
  }
  std::vector<double> ours, theirs;
  double worstGrowth = firstGrowth;
  for (int i = 0; i < runs; ++i) {
    const auto t = bench::Clock::now();
    const double g = bench::growthMiB([&] { (void)fetchZip(server.port, "bench"); });
    ours.push_back(bench::msSince(t));
    worstGrowth = std::max(worstGrowth, g);
    if (haveZip) theirs.push_back(bench::medianMs(1, [&] { (void)runZip(dir); }));
  }

  // The answer is a whole archive of every file but the hidden one.
  const std::string saved = home + "/check.zip";
  CapturedRun check = runCaptured(
      SpawnOptions{.argv = {"sh", "-c",
                            "curl -s -o '" + saved + "' http://127.0.0.1:" +
                                std::to_string(server.port) +
                                "/api/projects/bench/zip && unzip -tq '" + saved +
                                "' >/dev/null && unzip -Z1 '" + saved + "' | wc -l"}},
      std::chrono::minutes(5));

  CapturedRun theirSize =
      runCaptured(SpawnOptions{.argv = {"sh", "-c", "zip -qr - . | wc -c"}, .dir = dir.string()},
                  std::chrono::minutes(5));

  const double o = bench::median(ours), t = bench::median(theirs);
  std::printf("answer: %.1f MB (zip's archive: %.1f MB); entries in the answer's archive, all "
              "tested by unzip -t: %s",
              answered / 1e6, std::atof(theirSize.output.c_str()) / 1e6,
              check.output.empty() ? "none\n" : check.output.c_str());
  std::printf("median of %d runs:\n  %-26s %8.0f ms\n", runs, "GET /api/projects/bench/zip", o);
  if (haveZip) {
    std::printf("  %-26s %8.0f ms\n  ratio %.2fx\n", "zip -qr - . > /dev/null", t, o / t);
  }
  std::printf("resident growth while answering: first %.1f MiB, largest %.1f MiB\n", firstGrowth,
              worstGrowth);
  std::printf("goal (within 1.5x of zip): %s\n",
              !haveZip ? "not measured" : o <= 1.5 * t ? "met" : "not met");
  std::printf("goal (growth under 32 MB): %s\n", worstGrowth * 1.048576 < 32 ? "met" : "not met");
  bench::printResult({.figure = "project zip, 300 MB",
                      .goal = "within 1.5x of zip",
                      .anchor = "zip -qr",
                      .anchorValue = haveZip ? std::optional<double>(t) : std::nullopt,
                      .ours = o,
                      .met = haveZip ? std::optional<bool>(o <= 1.5 * t) : std::nullopt});
  bench::printResult({.figure = "project zip, resident growth",
                      .goal = "< 32 MB",
                      .anchor = "-",
                      .ours = worstGrowth,
                      .unit = "MiB",
                      .met = worstGrowth * 1.048576 < 32});
  return finish(0);
}
