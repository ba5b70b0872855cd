#include "images/pixels/pixel_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tavrin {
namespace {

// Flags of one pixel during background removal.
constexpr uint8_t kNear = 1;        // backdrop-coloured
constexpr uint8_t kBackground = 2;  // found to be backdrop
constexpr uint8_t kVisited = 4;     // taken by a pocket search

double catmullRom(double x) {
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

// The source pixels a resize reads for each output column (or row), with their weights: output
// i reads idx[from[i] .. from[i + 1]) with weights w[...] and weight sum sum[i].
struct Taps {
  std::vector<size_t> from;
  std::vector<int> idx;
  std::vector<double> w;
  std::vector<double> sum;
  int span = 0;  // most distinct source indexes one output reads (clamped)
};

Taps makeTaps(int srcSize, int dstSize) {
  Taps t;
  double ratio = static_cast<double>(srcSize) / static_cast<double>(dstSize);
  double scale = std::max(1.0, ratio);
  t.from.reserve(static_cast<size_t>(dstSize) + 1);
  t.sum.reserve(static_cast<size_t>(dstSize));
  for (int i = 0; i < dstSize; ++i) {
    t.from.push_back(t.idx.size());
    double c = ratio * (i + 0.5) - 0.5;
    auto lo = static_cast<int64_t>(std::floor(c - 2 * scale));
    auto hi = static_cast<int64_t>(std::ceil(c + 2 * scale));
    double sum = 0;
    int first = srcSize, last = -1;
    for (int64_t k = lo; k <= hi; ++k) {
      double w = catmullRom(std::abs(static_cast<double>(k) - c) / scale);
      if (w == 0) continue;
      int at = static_cast<int>(std::clamp<int64_t>(k, 0, srcSize - 1));
      t.idx.push_back(at);
      t.w.push_back(w);
      sum += w;
      first = std::min(first, at);
      last = std::max(last, at);
    }
    t.sum.push_back(sum);
    t.span = std::max(t.span, last - first + 1);
  }
  t.from.push_back(t.idx.size());
  return t;
}

// Separable Catmull-Rom from a w × h source into nw × nh premultiplied pixels at `dst` (rows
// `stride` bytes apart). The horizontal pass keeps only a rolling window of its rows: the vertical
// taps of successive output rows move down monotonically, so each horizontal row is made once
// and the values equal those of a full intermediate buffer.
template <bool kPremultiply>
void resizeInto(const uint8_t* src, int w, int h, int nw, int nh, uint8_t* dst, size_t stride) {
  Taps cols = makeTaps(w, nw);
  Taps rows = makeTaps(h, nh);
  const size_t rowValues = static_cast<size_t>(nw) * 4;
  const int ring = std::max(1, rows.span);
  std::vector<double> window(rowValues * static_cast<size_t>(ring));
  std::vector<int> held(static_cast<size_t>(ring), -1);
  std::vector<uint8_t> pre(kPremultiply ? static_cast<size_t>(w) * 4 : 0);

  auto horizontalRow = [&](int y) -> const double* {
    double* out = window.data() + rowValues * static_cast<size_t>(y % ring);
    if (held[static_cast<size_t>(y % ring)] == y) return out;
    held[static_cast<size_t>(y % ring)] = y;
    const uint8_t* in = src + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
    if constexpr (kPremultiply) {
      for (size_t x = 0; x < pre.size(); x += 4) {
        uint32_t a = in[x + 3];
        pre[x] = static_cast<uint8_t>(in[x] * a / 255);
        pre[x + 1] = static_cast<uint8_t>(in[x + 1] * a / 255);
        pre[x + 2] = static_cast<uint8_t>(in[x + 2] * a / 255);
        pre[x + 3] = static_cast<uint8_t>(a);
      }
      in = pre.data();
    }
    for (int i = 0; i < nw; ++i) {
      double acc[4] = {0, 0, 0, 0};
      for (size_t t = cols.from[i]; t < cols.from[i + 1]; ++t) {
        const uint8_t* p = in + static_cast<size_t>(cols.idx[t]) * 4;
        double wt = cols.w[t];
        acc[0] += wt * p[0];
        acc[1] += wt * p[1];
        acc[2] += wt * p[2];
        acc[3] += wt * p[3];
      }
      double s = cols.sum[i];
      double* o = out + static_cast<size_t>(i) * 4;
      o[0] = acc[0] / s;
      o[1] = acc[1] / s;
      o[2] = acc[2] / s;
      o[3] = acc[3] / s;
    }
    return out;
  };

  std::vector<double> acc(rowValues);
  for (int j = 0; j < nh; ++j) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (size_t t = rows.from[j]; t < rows.from[j + 1]; ++t) {
      const double* in = horizontalRow(rows.idx[t]);
      double wt = rows.w[t];
      for (size_t v = 0; v < rowValues; ++v) acc[v] += wt * in[v];
    }
    double s = rows.sum[j];
    uint8_t* out = dst + static_cast<size_t>(j) * stride;
    for (size_t v = 0; v < rowValues; v += 4) {
      double a = std::clamp(acc[v + 3] / s, 0.0, 255.0);
      for (int c = 0; c < 3; ++c) {
        double x = std::clamp(acc[v + c] / s, 0.0, a);
        out[v + c] = static_cast<uint8_t>(static_cast<int>(x + 0.5));
      }
      out[v + 3] = static_cast<uint8_t>(static_cast<int>(a + 0.5));
    }
  }
}

template <bool kPremultiply, typename R>
PremulRaster resizeAny(const R& img, int width, int height) {
  PremulRaster out;
  if (img.empty() || width <= 0 || height <= 0) return out;
  out = PremulRaster::blank(width, height);
  resizeInto<kPremultiply>(img.pix.data(), img.width, img.height, width, height, out.pix.data(),
                           static_cast<size_t>(width) * 4);
  return out;
}

}  // namespace

Raster removeBackground(const Raster& img, double t) {
  Raster out = toNRGBA(img);
  if (out.empty()) return out;
  const int w = out.width, h = out.height;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  const uint8_t* pix = out.pix.data();

  // Backdrop colour: the mean of border samples (corners count twice).
  const int sx = std::max(1, w / 64), sy = std::max(1, h / 64);
  uint64_t sum[3] = {0, 0, 0};
  uint64_t count = 0;
  auto sample = [&](int x, int y) {
    const uint8_t* p = out.at(x, y);
    sum[0] += p[0];
    sum[1] += p[1];
    sum[2] += p[2];
    ++count;
  };
  for (int x = 0; x < w; x += sx) {
    sample(x, 0);
    sample(x, h - 1);
  }
  for (int y = 0; y < h; y += sy) {
    sample(0, y);
    sample(w - 1, y);
  }
  const double mean[3] = {static_cast<double>(sum[0]) / static_cast<double>(count),
                          static_cast<double>(sum[1]) / static_cast<double>(count),
                          static_cast<double>(sum[2]) / static_cast<double>(count)};
  auto distance = [&](size_t i) {
    const uint8_t* p = pix + i * 4;
    double dr = p[0] - mean[0], dg = p[1] - mean[1], db = p[2] - mean[2];
    return std::sqrt(dr * dr + dg * dg + db * db);
  };

  std::vector<uint8_t> flags(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (distance(i) <= t) flags[i] = kNear;
  }

  // Flood from the border through backdrop-coloured pixels.
  std::vector<uint32_t> stack;
  stack.reserve(static_cast<size_t>(w) * 4);
  auto seed = [&](size_t i) {
    if (flags[i] == kNear) {
      flags[i] |= kBackground;
      stack.push_back(static_cast<uint32_t>(i));
    }
  };
  for (int x = 0; x < w; ++x) {
    seed(static_cast<size_t>(x));
    seed(static_cast<size_t>(h - 1) * w + x);
  }
  for (int y = 0; y < h; ++y) {
    seed(static_cast<size_t>(y) * w);
    seed(static_cast<size_t>(y) * w + (w - 1));
  }
  // Calls f(j) for each neighbour j of i inside the picture: right, left, below, above.
  auto neighbours = [&](size_t i, auto&& f) {
    size_t x = i % static_cast<size_t>(w);
    if (x + 1 < static_cast<size_t>(w)) f(i + 1);
    if (x > 0) f(i - 1);
    if (i + w < n) f(i + w);
    if (i >= static_cast<size_t>(w)) f(i - w);
  };
  while (!stack.empty()) {
    size_t i = stack.back();
    stack.pop_back();
    neighbours(i, [&](size_t j) {
      if (flags[j] == kNear) {
        flags[j] |= kBackground;
        stack.push_back(static_cast<uint32_t>(j));
      }
    });
  }

  // Small enclosed pockets of backdrop colour; a search that outgrows the limit is given up and
  // its pixels stay visited, so no pixel is searched twice.
  const size_t limit = n / 300;
  std::vector<uint32_t> queue;
  for (size_t i = 0; i < n; ++i) {
    if (flags[i] != kNear) continue;
    flags[i] |= kVisited;
    queue.clear();
    queue.push_back(static_cast<uint32_t>(i));
    size_t head = 0;
    bool gaveUp = false;
    while (head < queue.size()) {
      if (queue.size() > limit) {
        gaveUp = true;
        break;
      }
      neighbours(queue[head++], [&](size_t j) {
        if (flags[j] == kNear) {
          flags[j] |= kVisited;
          queue.push_back(static_cast<uint32_t>(j));
        }
      });
    }
    if (!gaveUp) {
      for (uint32_t q : queue) flags[q] |= kBackground;
    }
  }

  // Backdrop goes transparent; the design's rim fades with its distance from the backdrop.
  uint8_t* dst = out.pix.data();
  for (size_t i = 0; i < n; ++i) {
    if (flags[i] & kBackground) {
      dst[i * 4 + 3] = 0;
      continue;
    }
    bool rim = false;
    neighbours(i, [&](size_t j) { rim = rim || (flags[j] & kBackground) != 0; });
    if (!rim) continue;
    double f = distance(i) / (2.2 * t);
    if (!(f >= 0.35)) f = 0.35;  // also NaN (distance 0 at tolerance 0)
    if (f > 1) f = 1;
    dst[i * 4 + 3] = static_cast<uint8_t>(dst[i * 4 + 3] * f);
  }
  return out;
}

PremulRaster resize(const Raster& img, int width, int height) {
  return resizeAny<true>(img, width, height);
}

PremulRaster resize(const PremulRaster& img, int width, int height) {
  return resizeAny<false>(img, width, height);
}

PrintPlacement printPlacement(int w, int h, int width, int height) {
  PrintPlacement p;
  if (w <= 0 || h <= 0 || width <= 0 || height <= 0) return p;
  const double s = std::min(0.96 * width / w, 0.96 * height / h);
  const int nw = static_cast<int>(w * s), nh = static_cast<int>(h * s);
  if (nw <= 0 || nh <= 0) return p;
  p.width = nw;
  p.height = nh;
  p.x = (width - nw) / 2;
  p.y = static_cast<int>(0.15 * (height - nh));
  return p;
}

PremulRaster printFile(const Raster& design, int width, int height) {
  PremulRaster canvas = PremulRaster::blank(width, height);
  const PrintPlacement p = printPlacement(design.width, design.height, width, height);
  if (p.width == 0) return canvas;
  // Drawn over fully transparent pixels, so the scaled design is written in place.
  resizeInto<true>(design.pix.data(), design.width, design.height, p.width, p.height,
                   canvas.at(p.x, p.y), static_cast<size_t>(width) * 4);
  return canvas;
}

}  // namespace tavrin
