// One part of the drawing benchmark per run, so bench/drawing can read each part's peak resident
// memory on its own. A loopback stand-in image server answers txt2img at once with four 1024²
// designs on green (or after 8 steps, with a 60 KB preview on every progress answer).
//   tavrin_bench_drawing fixtures <dir>     the four PNGs the server sends, as files
//   tavrin_bench_drawing tool transparent   generate_image with the green cut out, then plain
//   tavrin_bench_drawing tool plain
//   tavrin_bench_drawing poller             an 8-step drawing with and without previews
// Each prints "ms <tool or drawing ms>" lines and "peak_mib <VmHWM>".
#include "images/engine/drawing.h"

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "bench_home.h"
#include "bench_time.h"
#include "images/engine/image_server.h"
#include "images/pixels/codecs.h"
#include "images/print/image_tools.h"
#include "runtime/image_swap.h"
#include "store/settings.h"

using namespace tavrin;

namespace {

// A badge on a flat green backdrop, like a drawn print design.
Raster design(int n, int seed) {
  Raster r = Raster::blank(n, n);
  const double c = n / 2.0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      uint8_t* p = r.at(x, y);
      p[0] = 0, p[1] = 255, p[2] = 0, p[3] = 255;
      const double d = std::hypot(x - c, y - c) / n;
      if (d < 0.38) {
        p[0] = static_cast<uint8_t>(250 - 120 * y / n);
        p[1] = static_cast<uint8_t>(60 + 60 * x / n + seed * 10);
        p[2] = static_cast<uint8_t>(40 + 150 * d);
      }
    }
  }
  return r;
}

std::vector<std::string> pictures() {
  std::vector<std::string> out;
  for (int i = 0; i < 4; ++i) out.push_back(*encodePNG(design(1024, i)));
  return out;
}

double peakMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

struct Stand {
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  std::string answer;   // the txt2img answer
  std::string preview;  // base64 of a 60 KB JPEG-sized blob; empty: no progress route
  std::chrono::milliseconds step{0};
  int steps = 8;
  std::chrono::steady_clock::time_point began;

  void start() {
    svr.Post("/sdapi/v1/txt2img", [this](const httplib::Request&, httplib::Response& res) {
      began = std::chrono::steady_clock::now();
      if (step.count() > 0) std::this_thread::sleep_for(step * steps);
      res.set_content(answer, "application/json");
    });
    svr.Get("/sdapi/v1/progress", [this](const httplib::Request&, httplib::Response& res) {
      if (preview.empty()) {
        res.status = 404;
        return;
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - began);
      const int done = std::min<int>(steps, static_cast<int>(ms / std::max(step, std::chrono::milliseconds(1))));
      Json j{{"progress", 0},
             {"state", {{"sampling_step", done}, {"sampling_steps", steps}, {"job_count", 1}, {"job_no", 0}}},
             {"current_image", preview}};
      res.set_content(toJSON(j), "application/json");
    });
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    ::setenv("TAVRIN_SD_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  }
  ~Stand() {
    svr.stop();
    if (thread.joinable()) thread.join();
  }
};

std::string answerOf(const std::vector<std::string>& pngs) {
  Json images = Json::array();
  for (const std::string& p : pngs) images.push_back(base64Encode(p));
  return toJSON(Json{{"images", images}});
}

int usage() {
  std::fprintf(stderr, "usage: tavrin_bench_drawing fixtures <dir> | tool transparent|plain | poller\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "fixtures" && argc == 3) {
    const std::vector<std::string> pngs = pictures();
    for (size_t i = 0; i < pngs.size(); ++i) {
      std::ofstream(std::string(argv[2]) + "/design-" + std::to_string(i + 1) + ".png",
                    std::ios::binary)
          << pngs[i];
    }
    return 0;
  }
  // A home of its own: the workspace and the usage file go there.
  const auto home = bench::benchHome("drawing");
  initSettings();
  imageEngine().locked([](ImgState& s) { s.tier = "standard"; });  // 1024², four pictures
  Stand stand;
  int rc = 0;
  if (mode == "tool" && argc == 3) {
    const bool transparent = std::string(argv[2]) == "transparent";
    stand.answer = answerOf(pictures());
    stand.start();
    Args args(Json{{"prompt", "a badge"}, {"count", 4}, {"width", 1024}, {"height", 1024},
                   {"transparent", transparent}, {"artwork", true}, {"background", "green"}});
    const auto t = bench::Clock::now();
    ToolOutcome out = toolGenerateImage(Context(), args);
    std::printf("ms %.1f\n", bench::msSince(t));
    if (!out.ok) {
      std::fprintf(stderr, "%s\n", out.text.c_str());
      rc = 1;
    }
  } else if (mode == "poller") {
    stand.answer = answerOf({*encodePNG(design(512, 0))});
    stand.step = std::chrono::milliseconds(400);
    std::mt19937 rng(7);
    std::string blob(45 * 1024, '\0');
    for (char& c : blob) c = static_cast<char>(rng());
    stand.start();
    // The first drawing warms the connections up and is not counted.
    for (int run = 0; run < 3; ++run) {
      const bool previews = run == 2;
      stand.preview = previews ? base64Encode(blob) : "";  // about 60 KB of base64
      const auto t = bench::Clock::now();
      auto pngs = generateOnce(Context(), "a badge", 512, 512, 1);
      const double spent = bench::msSince(t) - 400.0 * stand.steps;
      if (!pngs) {
        std::fprintf(stderr, "%s\n", pngs.error().message().c_str());
        rc = 1;
      }
      if (run > 0) std::printf("%s %.1f\n", previews ? "ms_previews" : "ms_none", spent);
    }
  } else {
    return usage();
  }
  std::printf("peak_mib %.1f\n", peakMiB());
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
