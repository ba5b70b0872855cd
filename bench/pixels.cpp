// One step of the pixel benchmark per run, so bench/pixels can measure each step's peak resident
// memory on its own. Each step reads its input file, runs the operation (timed alone and printed
// as "step_ms <ms>"), writes its output and exits; the script times the whole command too.
//   tavrin_bench_pixels fixtures <dir>                  the 1024² design on green, its print file
//   tavrin_bench_pixels bigdesign <out.png>             an 8192 × 8192 design (the decode limit)
//   tavrin_bench_pixels printfile <in> <out> [W H]      printFile (default 4500 × 5400)
//   tavrin_bench_pixels removebg <in> <out> [t]         removeBackground (default t = 95)
//   tavrin_bench_pixels savepng <in> <out>              savePNG of a decoded picture
//   tavrin_bench_pixels mockup <in> <out> <kind> [S]    garmentMockup on black (default S = 1200)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_time.h"
#include "images/pixels/codecs.h"
#include "images/pixels/colors.h"
#include "images/pixels/pixel_ops.h"
#include "images/print/mockup.h"

using namespace tavrin;

namespace {

int usage() {
  std::fprintf(stderr, "usage: tavrin_bench_pixels fixtures|bigdesign|printfile|removebg|"
                       "savepng|mockup ...\n");
  return 2;
}

// A badge of rings, bars and a gradient on a flat green backdrop, like a generated print design.
Raster design(int n) {
  Raster r = Raster::blank(n, n);
  const double c = n / 2.0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      uint8_t* p = r.at(x, y);
      p[0] = 30, p[1] = 190, p[2] = 60, p[3] = 255;
      const double d = std::hypot(x - c, y - c) / n;
      if (d < 0.40) {
        p[0] = static_cast<uint8_t>(250 - 120 * y / n);
        p[1] = static_cast<uint8_t>(80 + 100 * x / n);
        p[2] = static_cast<uint8_t>(40 + 150 * d);
        if (d > 0.30 && d < 0.33) p[0] = p[1] = p[2] = 245;
        if (std::abs(y - c) < n * 0.04 && std::abs(x - c) < n * 0.3) p[0] = p[1] = p[2] = 25;
      }
    }
  }
  return r;
}

Raster load(const char* path) {
  auto img = decodeImage(path);
  if (!img) {
    std::fprintf(stderr, "%s\n", img.error().message().c_str());
    std::exit(1);
  }
  return std::move(*img);
}

template <typename R>
void save(const char* path, const R& img) {
  auto r = savePNG(path, img);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string step = argv[1];
  using bench::Clock;
  if (step == "fixtures") {
    const std::string dir = argv[2];
    Raster d = design(1024);
    save((dir + "/design.png").c_str(), d);
    save((dir + "/print.png").c_str(), printFile(removeBackground(d, 95), 4500, 5400));
    return 0;
  }
  if (step == "bigdesign") {
    save(argv[2], design(8192));
    return 0;
  }
  if (argc < 4) return usage();
  Raster in = load(argv[2]);
  const char* out = argv[3];
  auto t = Clock::now();
  double took = 0;
  if (step == "printfile") {
    int w = argc > 5 ? std::atoi(argv[4]) : 4500, h = argc > 5 ? std::atoi(argv[5]) : 5400;
    PremulRaster p = printFile(in, w, h);
    took = bench::msSince(t);
    save(out, p);
  } else if (step == "removebg") {
    Raster r = removeBackground(in, argc > 4 ? std::atof(argv[4]) : 95);
    took = bench::msSince(t);
    save(out, r);
  } else if (step == "savepng") {
    save(out, in);
    took = bench::msSince(t);
  } else if (step == "mockup") {
    if (argc < 5) return usage();
    Raster m = garmentMockup(in, argv[4], parseColor("black"), argc > 5 ? std::atoi(argv[5]) : 1200);
    took = bench::msSince(t);
    save(out, m);
  } else {
    return usage();
  }
  std::printf("step_ms %.1f\n", took);
  return 0;
}
