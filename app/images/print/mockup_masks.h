// Coverage masks of the mockup renderer: S × S floats in 0..1, row-major (index y·S + x), the
// fraction of each pixel a shape covers. Filling (3 × 3 samples per pixel, even-odd), stroking
// open paths as bands, and the three-times box blur. Pure functions; thread-safe.
#pragma once

#include <span>
#include <vector>

#include "images/print/mockup_shapes.h"

namespace tavrin {

using Mask = std::vector<float>;

// The coverage of the closed outlines `polygons` at S pixels for the 1000-unit square. Outlines
// given together cancel where they overlap; on a sample row with an odd number of crossings the
// last is ignored. Only the rows and columns the outlines touch are scanned.
Mask rasterize(int S, std::span<const Mpath> polygons);
Mask rasterize(int S, const Mpath& polygon);

// `mask` blurred three times by a box of 2r + 1 pixels, across then down, edges clamped. The
// input is left as it is.
Mask blurMask(const Mask& mask, int S, int r);

// The band along the open path `path`, `width` design units wide: each segment a rectangle
// filled alone, the per-pixel maximum over all of them (no joins or caps; zero-length segments
// add nothing).
Mask strokeBand(int S, const Mpath& path, double width);

}  // namespace tavrin
