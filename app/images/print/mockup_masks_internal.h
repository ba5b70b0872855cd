// Masks held as the window of pixels a shape touches (zero outside it), for the renderer, which
// would otherwise hold a dozen mostly empty S × S arrays; and one sample row of the filler,
// shared with the tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "images/print/mockup_shapes.h"

namespace tavrin::mask_internal {

struct MaskWindow {
  int x0 = 0;
  int y0 = 0;
  int w = 0;
  int h = 0;
  std::vector<float> v;  // w × h values, row-major

  // The mask value at pixel (x, y) of the whole square.
  float at(int x, int y) const {
    const unsigned dx = static_cast<unsigned>(x - x0), dy = static_cast<unsigned>(y - y0);
    if (dx >= static_cast<unsigned>(w) || dy >= static_cast<unsigned>(h)) return 0;
    return v[static_cast<size_t>(dy) * static_cast<size_t>(w) + dx];
  }
};

// rasterize and strokeBand, as windows with the same values.
MaskWindow fillWindow(int S, std::span<const Mpath* const> polygons);
MaskWindow strokeWindow(int S, const Mpath& path, double width);

// The whole S × S mask of a window.
std::vector<float> toMask(int S, const MaskWindow& win);

// Sorts the row's crossings `xs` (sample units) and calls f(c0, c1) for each pair: the sample
// columns c0..c1 whose centres c + 0.5 lie between the pair, within 0..N − 1 (c0 > c1 when none
// do). An unpaired last crossing is ignored.
template <typename F>
void forEachInsideRun(std::vector<double>& xs, int N, F&& f) {
  std::sort(xs.begin(), xs.end());
  for (size_t k = 0; k + 1 < xs.size(); k += 2) {
    double from = std::max(0.0, std::ceil(xs[k] - 0.5));
    double to = std::min(static_cast<double>(N - 1), std::floor(xs[k + 1] - 0.5));
    if (!(from <= to)) continue;
    f(static_cast<int>(from), static_cast<int>(to));
  }
}

}  // namespace tavrin::mask_internal
