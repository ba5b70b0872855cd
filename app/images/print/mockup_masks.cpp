/*
 * Turns outlines into per-pixel coverage. A fill counts, out of nine samples per pixel, those that
 * lie inside by even-odd crossings, and scans only a window around the shape. A stroke fills one
 * rectangle per segment and keeps the largest coverage at each pixel. Both yield windows, which
 * are copied into a full square for the public functions, so the two forms hold identical values.
 * The blur works on full squares only.
 */
#include "images/print/mockup_masks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "images/print/mockup_masks_internal.h"

namespace tavrin {
namespace {

// The coverage of a few outlines within the pixel window they touch.
struct Window {
  int x0 = 0;
  int y0 = 0;
  int w = 0;
  int h = 0;
  std::vector<uint8_t> count;  // samples inside, per pixel of the window
};

// Fills `polygons` on the 3S × 3S sample grid. Sample rows outside the outlines' height have no
// crossings, and no crossing lies outside their width, so limiting the scan to that box (with a
// margin for rounding) counts the same samples as scanning the whole square.
Window fill(int S, std::span<const Mpath* const> polygons) {
  Window win;
  const int N = 3 * S;
  if (S <= 0) return win;
  const double s = N / 1000.0;
  double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  for (const Mpath* p : polygons) {
    for (const Mpt& q : p->pts) {
      minX = std::min(minX, q.x);
      maxX = std::max(maxX, q.x);
      minY = std::min(minY, q.y);
      maxY = std::max(maxY, q.y);
    }
  }
  // With no points the minimum is still plus infinity and the maximum minus infinity, so the empty
  // window is returned before infinities reach the index arithmetic.
  if (!(minX <= maxX) || !(minY <= maxY)) return win;
  // Clamped as a double because casting a value outside int's range is undefined. The slack of 4
  // is larger than the margin of 2 added below, so an outline far outside the square still ends
  // with lo > hi and gives an empty window.
  auto sampleIndex = [&](double v) {
    return static_cast<int>(std::clamp(v, -4.0, static_cast<double>(N) + 4));
  };
  int rowLo = std::max(0, sampleIndex(std::floor(minY * s)) - 2);
  int rowHi = std::min(N - 1, sampleIndex(std::ceil(maxY * s)) + 2);
  int colLo = std::max(0, sampleIndex(std::floor(minX * s)) - 2);
  int colHi = std::min(N - 1, sampleIndex(std::ceil(maxX * s)) + 2);
  if (rowLo > rowHi || colLo > colHi) return win;
  // Samples 3p to 3p + 2 belong to pixel p. Sample columns 7 to 14, for example, give x0 = 2 and w
  // = 4 - 2 + 1 = 3.
  win.x0 = colLo / 3;
  win.y0 = rowLo / 3;
  win.w = colHi / 3 - win.x0 + 1;
  win.h = rowHi / 3 - win.y0 + 1;
  win.count.assign(static_cast<size_t>(win.w) * static_cast<size_t>(win.h), 0);

  std::vector<double> xs;
  for (int i = rowLo; i <= rowHi; ++i) {
    const double y = (i + 0.5) / s;
    xs.clear();
    for (const Mpath* p : polygons) {
      const size_t n = p->pts.size();
      for (size_t j = 0; j < n; ++j) {
        const Mpt& a = p->pts[j];
        const Mpt& b = p->pts[(j + 1) % n];
        // The half-open test counts a vertex lying exactly on the row once where the outline
        // passes through it, and skips horizontal edges, so the division never sees b.y == a.y.
        if ((a.y > y) != (b.y > y)) xs.push_back((a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y)) * s);
      }
    }
    uint8_t* row = win.count.data() + static_cast<size_t>(i / 3 - win.y0) * win.w;
    mask_internal::forEachInsideRun(xs, N, [&](int c0, int c1) {
      // Within the box up to rounding; the clamp only guards the window's memory.
      for (int c = std::max(c0, colLo); c <= std::min(c1, colHi); ++c) ++row[c / 3 - win.x0];
    });
  }
  return win;
}

}  // namespace

namespace mask_internal {

MaskWindow fillWindow(int S, std::span<const Mpath* const> polygons) {
  Window counts = fill(S, polygons);
  MaskWindow out{counts.x0, counts.y0, counts.w, counts.h, std::vector<float>(counts.count.size())};
  for (size_t i = 0; i < counts.count.size(); ++i) {
    out.v[i] = static_cast<float>(counts.count[i]) / 9.0f;
  }
  return out;
}

// Works in two steps: fills each segment's rectangle in its own window, then merges the windows
// into one that spans them all.
MaskWindow strokeWindow(int S, const Mpath& path, double width) {
  std::vector<Window> quads;
  Mpath quad;
  quad.pts.resize(4);
  // Points at the one quad that the loop overwrites, so each fill reads the current segment's
  // corners.
  const Mpath* one = &quad;
  for (size_t i = 0; i + 1 < path.pts.size(); ++i) {
    const Mpt a = path.pts[i], b = path.pts[i + 1];
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double l = std::sqrt(dx * dx + dy * dy);
    // A segment without length has no direction, and the division by l would give NaN corners.
    if (l == 0) continue;
    // The normal scaled to half the width: for (0, 0) to (10, 0) at width 4 it is (0, 2), so the
    // rectangle spans y = -2 to 2.
    const double mx = -dy / l * width * 0.5, my = dx / l * width * 0.5;
    quad.pts[0] = {a.x + mx, a.y + my};
    quad.pts[1] = {b.x + mx, b.y + my};
    quad.pts[2] = {b.x - mx, b.y - my};
    quad.pts[3] = {a.x - mx, a.y - my};
    Window win = fill(S, std::span<const Mpath* const>(&one, 1));
    // Empty windows sit at (0, 0) and would stretch the merged window to that corner.
    if (win.w > 0 && win.h > 0) quads.push_back(std::move(win));
  }
  MaskWindow out;
  if (quads.empty()) return out;
  int x0 = quads[0].x0, y0 = quads[0].y0, x1 = x0 + quads[0].w, y1 = y0 + quads[0].h;
  for (const auto& q : quads) {
    x0 = std::min(x0, q.x0), y0 = std::min(y0, q.y0);
    x1 = std::max(x1, q.x0 + q.w), y1 = std::max(y1, q.y0 + q.h);
  }
  out = MaskWindow{x0, y0, x1 - x0, y1 - y0,
                   std::vector<float>(static_cast<size_t>(x1 - x0) * static_cast<size_t>(y1 - y0))};
  for (const auto& q : quads) {
    for (int y = 0; y < q.h; ++y) {
      float* row = out.v.data() + static_cast<size_t>(y + q.y0 - y0) * out.w + (q.x0 - x0);
      for (int x = 0; x < q.w; ++x) {
        uint8_t c = q.count[static_cast<size_t>(y) * q.w + x];
        // The maximum, not the sum, keeps coverage at 1 or below where neighbouring rectangles
        // overlap at a bend.
        if (c != 0) row[x] = std::max(row[x], static_cast<float>(c) / 9.0f);
      }
    }
  }
  return out;
}

// REQUIRES: the window lies inside the square, since rows are copied without a check. Windows from
// fill do, as their last sample 3S - 1 falls in pixel S - 1.
std::vector<float> toMask(int S, const MaskWindow& win) {
  std::vector<float> m(S > 0 ? static_cast<size_t>(S) * static_cast<size_t>(S) : 0, 0.0f);
  for (int y = 0; y < win.h; ++y) {
    std::copy_n(win.v.data() + static_cast<size_t>(y) * win.w, win.w,
                m.data() + static_cast<size_t>(y + win.y0) * S + win.x0);
  }
  return m;
}

}  // namespace mask_internal

Mask rasterize(int S, std::span<const Mpath> polygons) {
  std::vector<const Mpath*> ptrs;
  for (const Mpath& p : polygons) ptrs.push_back(&p);
  return mask_internal::toMask(S, mask_internal::fillWindow(S, ptrs));
}

Mask rasterize(int S, const Mpath& polygon) {
  const Mpath* one = &polygon;
  return mask_internal::toMask(S, mask_internal::fillWindow(S, std::span<const Mpath* const>(&one, 1)));
}

Mask blurMask(const Mask& mask, int S, int r) {
  Mask a = mask;
  if (S <= 0) return a;
  Mask b(a.size());
  const size_t n = static_cast<size_t>(S);
  const float div = static_cast<float>(2 * r + 1);
  // Indexes past an edge repeat the edge pixel, so the divisor stays 2r + 1 everywhere.
  auto at = [&](int i) { return static_cast<size_t>(std::clamp(i, 0, S - 1)); };
  std::vector<float> sums(n);
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t y = 0; y < n; ++y) {
      const float* in = a.data() + y * n;
      float* out = b.data() + y * n;
      float sum = 0;
      for (int i = -r; i <= r; ++i) sum += in[at(i)];
      for (int x = 0; x < S; ++x) {
        out[x] = sum / div;
        // Slides the box after its mean is written. With r = 1 the sum at x = 0 is in[0] + in[0] +
        // in[1]; adding in[2] and dropping in[0] leaves the three values around x = 1.
        sum = (in[at(x + r + 1)] - in[at(x - r)]) + sum;
      }
    }
    // Down each column, all columns at once so rows are read in memory order; each column's
    // running sum sees the same values in the same order as a column-by-column pass.
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (int i = -r; i <= r; ++i) {
      const float* in = b.data() + at(i) * n;
      for (size_t x = 0; x < n; ++x) sums[x] += in[x];
    }
    for (int y = 0; y < S; ++y) {
      float* out = a.data() + static_cast<size_t>(y) * n;
      const float* add = b.data() + at(y + r + 1) * n;
      const float* drop = b.data() + at(y - r) * n;
      for (size_t x = 0; x < n; ++x) {
        out[x] = sums[x] / div;
        sums[x] = (add[x] - drop[x]) + sums[x];
      }
    }
  }
  // Each pass goes from a to b and back to a, so the result ends up here.
  return a;
}

Mask strokeBand(int S, const Mpath& path, double width) {
  return mask_internal::toMask(S, mask_internal::strokeWindow(S, path, width));
}

}  // namespace tavrin
