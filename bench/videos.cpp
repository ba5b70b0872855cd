// Video studio figures, with 3,000 job files in the data directory (one of them ready, the oldest;
// the rest done), served by the program's own server on loopback:
//   - POST /api/video/next handing out the ready job (it is put back to ready, untimed, between
//     runs), beside `cat videos/jobs/*.json > /dev/null` (reading the same files);
//   - GET /api/videos, beside the same cat;
//   - a 250 MiB upload to POST /api/video/job/{id}/file: throughput and the peak resident growth
//     while it runs, beside `curl -s -o <file> file://<the same bytes>` (curl writing the bytes to
//     a file).
// Goals: next under 100 ms, the list under 200 ms, the upload at 300 MiB/s or more with under
// 16 MiB growth. Everything lives in a fresh temporary folder removed at the end. Run from the
// Release build (bench/videos builds and runs it):
//   build-release/bench/tavrin_bench_videos [runs (15)]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/ids.h"
#include "bench_home.h"
#include "bench_memory.h"
#include "bench_result.h"
#include "bench_time.h"
#include "http/listen_port.h"
#include "http/route_group.h"
#include "http/router.h"
#include "http/server.h"
#include "media/routes.h"
#include "media/video/video_jobs.h"
#include "media/video/video_scripts.h"
#include "platform/run_captured.h"
#include "platform/tcp_socket.h"
#include "store/settings.h"
#include "store/workspace.h"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

constexpr int kJobs = 3000;
constexpr uint64_t kUploadBytes = uint64_t{250} << 20;

struct Server {
  Server() {
    auto fd = openLoopbackListener(0);
    if (!fd) return;
    port = socketLocalPort(*fd);
    setListenPort(port);
    Router r;
    RouteGroup group(r);
    videoRoutes(group);
    auto router = std::make_shared<const Router>(std::move(r));
    http = std::make_unique<HttpServer>(
        [router](Request& req, ResponseWriter& w) { router->serve(req, w); });
    if (!http->start(*fd)) http.reset();
  }
  int port = 0;
  std::unique_ptr<HttpServer> http;
};

// A job as the studio writes them: four lines, an end line, a caption and tags.
VideoJob benchJob(int i) {
  VideoJob j;
  j.id = newID();
  j.project = "shop";
  j.title = "Video number " + std::to_string(i);
  j.status = i == 0 ? VideoStatus::kReady : VideoStatus::kDone;
  for (int k = 0; k < 4; ++k) {
    j.script.lines.push_back({.say = "This is spoken line number " + std::to_string(k),
                              .show = "Line *" + std::to_string(k) + "* on screen",
                              .scene = "big"});
  }
  j.script.end = {.say = "Link in bio for more", .chip = "Link in bio"};
  j.script.caption = "A caption with a call to action. Shop now!";
  j.script.hashtags = {"#shop", "#candles", "#handmade", "#gift"};
  j.brand = defaultVideoBrand();
  j.seed = 1234;
  j.voice = 3;
  j.created = 1'700'000'000 + i;
  j.queued = j.created * 1'000'000'000;
  if (i != 0) {
    j.file = "/tmp/none/" + j.id + ".mp4";
    j.secs = 14;
    j.took = 30;
    j.codec = "avc1.64002A/opus";
    j.frac = 1;
  }
  return j;
}

// One request on its own connection; the status, 0 when none came. The body comes from `body`
// repeated until `bodyBytes` have gone.
int request(int port, const std::string& method, const std::string& target,
            const std::string& body = "", uint64_t bodyBytes = 0) {
  auto fd = connectLoopback(port);
  if (!fd) return 0;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  if (!sendAll(*fd, method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " +
                        std::to_string(bodyBytes) + "\r\nConnection: close\r\n\r\n")) {
    closeSocket(*fd);
    return 0;
  }
  for (uint64_t sent = 0; sent < bodyBytes;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(body.size(), bodyBytes - sent));
    if (!sendAll(*fd, std::string_view(body).substr(0, n))) break;
    sent += n;
  }
  std::vector<char> buf(64 * 1024);
  std::string head;
  for (;;) {
    auto n = recvSome(*fd, buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (head.size() < 16) head.append(buf.data(), std::min<size_t>(*n, 16));
  }
  closeSocket(*fd);
  return head.size() >= 12 ? std::atoi(head.c_str() + 9) : 0;
}

double shellMs(const std::string& command, const std::string& dir = "") {
  const auto t = bench::Clock::now();
  CapturedRun r =
      runCaptured(SpawnOptions{.argv = {"sh", "-c", command}, .dir = dir}, std::chrono::minutes(5));
  return r.status && r.status->ok() ? bench::msSince(t) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string home = bench::benchHome("videos").string();
  ::setenv("TAVRIN_VIDEO_BROWSER", "", 1);  // no render browser is started
  initSettings();
  updateSettings([&](Settings& s) { s.workspace = home + "/ws"; });
  auto finish = [&](int code) {
    std::error_code ec;
    fs::remove_all(home, ec);
    return code;
  };

  std::string readyID;
  {
    std::lock_guard lock(videoJobsLock());
    for (int i = 0; i < kJobs; ++i) {
      VideoJob j = benchJob(i);
      if (i == 0) readyID = j.id;
      saveVideoJob(j);
    }
  }
  const std::string jobsDir = videoJobsDir();
  std::printf("%d job files in %s\n", kJobs, jobsDir.c_str());
  Server server;
  if (!server.http) {
    std::printf("the server did not start\n");
    return finish(1);
  }
  const std::string cat = "cat -- *.json > /dev/null";
  (void)shellMs(cat, jobsDir);  // untimed: the page cache

  // Each figure in runs of its own, so no child process of the anchor runs beside ours.
  std::vector<double> next, list, anchor;
  for (int i = 0; i < runs; ++i) {
    updateVideoJob(readyID, [](VideoJob& j) {
      j.status = VideoStatus::kReady;
      return true;
    });
    const auto t = bench::Clock::now();
    const int status = request(server.port, "POST", "/api/video/next");
    next.push_back(bench::msSince(t));
    if (status != 200) {
      std::printf("POST /api/video/next answered %d\n", status);
      return finish(1);
    }
  }
  for (int i = 0; i < runs; ++i) {
    const auto t = bench::Clock::now();
    if (request(server.port, "GET", "/api/videos") != 200) {
      std::printf("GET /api/videos failed\n");
      return finish(1);
    }
    list.push_back(bench::msSince(t));
  }
  for (int i = 0; i < runs; ++i) anchor.push_back(shellMs(cat, jobsDir));
  const double nextMs = bench::median(next), listMs = bench::median(list),
               catMs = bench::median(anchor);
  std::printf("median of %d runs:\n", runs);
  std::printf("  %-34s %8.1f ms  (%.1fx the cat)\n", "POST /api/video/next", nextMs,
              nextMs / catMs);
  std::printf("  %-34s %8.1f ms  (%.1fx the cat)\n", "GET /api/videos", listMs, listMs / catMs);
  std::printf("  %-34s %8.1f ms\n", "cat of the 3,000 job files", catMs);

  // The upload: 1 MiB of noise sent over and over.
  std::string block(size_t{1} << 20, '\0');
  std::mt19937_64 rnd(7);
  for (char& c : block) c = static_cast<char>(rnd());
  const std::string src = home + "/upload.src";
  {
    std::ofstream out(src, std::ios::binary);
    for (uint64_t n = 0; n < kUploadBytes; n += block.size()) out << block;
  }
  updateVideoJob(readyID, [](VideoJob& j) {
    j.status = VideoStatus::kRendering;
    return true;
  });
  int uploaded = 0;
  double uploadMs = 0;
  const double growth = bench::growthMiB([&] {
    const auto t = bench::Clock::now();
    uploaded = request(server.port, "POST",
                       "/api/video/job/" + readyID + "/file?video=avc1&audio=opus&secs=14&took=3",
                       block, kUploadBytes);
    uploadMs = bench::msSince(t);
  });
  if (uploaded != 204) {
    std::printf("the upload answered %d\n", uploaded);
    return finish(1);
  }
  const double curlMs = shellMs("curl -s -o '" + home + "/curl.out' 'file://" + src +
                                "' && sync -d '" + home + "/curl.out'");
  const double mib = static_cast<double>(kUploadBytes) / (1 << 20);
  const double ours = mib / (uploadMs / 1000), theirs = curlMs > 0 ? mib / (curlMs / 1000) : 0;
  std::printf("upload of %.0f MiB:\n", mib);
  std::printf("  %-34s %8.0f MiB/s  (%.0f ms)\n", "POST /api/video/job/{id}/file", ours, uploadMs);
  if (curlMs > 0) {
    std::printf("  %-34s %8.0f MiB/s  (%.0f ms)\n  ratio %.2fx\n", "curl -o file:// + sync -d",
                theirs, curlMs, ours / theirs);
  } else {
    std::printf("  curl did not run\n");
  }
  std::printf("  resident growth while uploading: %.1f MiB\n", growth);
  std::printf("goal (next under 100 ms): %s\n", nextMs < 100 ? "met" : "not met");
  std::printf("goal (list under 200 ms): %s\n", listMs < 200 ? "met" : "not met");
  std::printf("goal (upload 300 MiB/s or more): %s\n", ours >= 300 ? "met" : "not met");
  std::printf("goal (growth under 16 MiB): %s\n", growth < 16 ? "met" : "not met");
  bench::printResult({.figure = "POST /api/video/next, 3,000 jobs",
                      .goal = "< 100 ms",
                      .anchor = "-",
                      .ours = nextMs,
                      .met = nextMs < 100});
  bench::printResult({.figure = "GET /api/videos, 3,000 jobs",
                      .goal = "< 200 ms",
                      .anchor = "-",
                      .ours = listMs,
                      .met = listMs < 200});
  bench::printResult({.figure = "video upload, 250 MiB",
                      .goal = ">= 300 MiB/s",
                      .anchor = "curl -o file:// + sync -d",
                      .anchorValue = curlMs > 0 ? std::optional<double>(theirs) : std::nullopt,
                      .ours = ours,
                      .unit = "MiB/s",
                      .met = ours >= 300});
  bench::printResult({.figure = "video upload, resident growth",
                      .goal = "< 16 MiB",
                      .anchor = "-",
                      .ours = growth,
                      .unit = "MiB",
                      .met = growth < 16});
  return finish(0);
}
