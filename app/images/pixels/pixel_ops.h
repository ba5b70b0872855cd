// Whole-picture operations on in-memory rasters: cutting a plain backdrop out of a design,
// Catmull-Rom resizing and placing a design on a print canvas. Pure functions, no state;
// thread-safe. An empty picture (zero width or height) gives an empty result.
#pragma once

#include "images/pixels/raster.h"

namespace tavrin {

// The design without its plain backdrop. The backdrop colour is the mean of pixels sampled along
// the border (every w/64-th column of the top and bottom rows, every h/64-th row of the side
// columns); a pixel whose RGB lies within Euclidean distance `tolerance` of it is
// backdrop-coloured. Backdrop-coloured pixels 4-connected to the border become transparent, and
// so do enclosed pockets of at most w·h/300 pixels. A pixel left opaque beside a transparent one
// keeps alpha · (distance / (2.2 · tolerance)), the factor limited to 0.35..1.
// REQUIRES: fewer than 2^32 pixels (any decoded picture has at most 64 megapixels).
Raster removeBackground(const Raster& img, double tolerance);

// The picture scaled to width × height by separable Catmull-Rom (the window widens with the
// shrink factor), premultiplied, origin (0, 0). Same-size resizing returns the premultiplied
// source. Empty when any size is zero.
PremulRaster resize(const Raster& img, int width, int height);
PremulRaster resize(const PremulRaster& img, int width, int height);

// Where printFile puts a w × h design on a width × height canvas: the scaled size and the top left
// corner. Zero size when the design or the canvas is empty or the design scales below a pixel.
struct PrintPlacement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
PrintPlacement printPlacement(int w, int h, int width, int height);

// A transparent width × height canvas with the design scaled to fit 96 % of it, centred left to
// right with 15 % of the spare height above it. A design whose scaled size rounds down to zero
// leaves the canvas empty.
PremulRaster printFile(const Raster& design, int width, int height);

}  // namespace tavrin
