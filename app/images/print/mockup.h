// Product previews drawn without photographs: a design printed on a T-shirt, a hooded or crewneck
// sweatshirt, or a flat portrait card. The garment outlines are filled into soft masks, the
// fabric is shaded with light, folds and grain, and the design is blended in so that it follows
// the fabric's shading. Pure computation; thread-safe.
#pragma once

#include <array>
#include <string_view>

#include "images/pixels/raster.h"
#include "images/print/mockup_masks.h"

namespace tavrin {

// The pixel sizes a render of S pixels uses (k = S / 1000).
struct MockupLayout {
  double k = 0;
  int softRadius = 0;        // blur of the body for edge shading
  int shadowRadius = 0;      // blur of the body for the drop shadow
  int shadowRight = 0;       // the drop shadow's offset
  int shadowDown = 0;
  int cardShadowRadius = 0;  // the card's shadow
  int cardShadowDown = 0;
};
MockupLayout mockupLayout(int S);

// An S × S opaque render of `design` on the garment `kind`: exactly "hoodie", "crewneck" or
// "card" select those, any other text the T-shirt. `fabric`'s alpha plays no part, and none of
// it for a card. A design of zero width or height gives the garment without print; S <= 0 an
// empty raster.
Raster garmentMockup(const Raster& design, std::string_view kind, Color fabric, int S);
Raster garmentMockup(const PremulRaster& design, std::string_view kind, Color fabric, int S);

// Blends `design` into `target` in place, fitted into `printBox` (left, top, right, bottom in
// design units, scaled by `k`): trimmed of its transparent margin, as wide or as tall as the box
// allows, centred across with a quarter of the spare height above it. Coverage comes from `body`;
// the print takes its shade from the garment's brightness, or from `soft` on dark fabric
// (`fabricLuma` < 0.25). REQUIRES: both masks hold target.width × target.height values.
void printDesign(Raster& target, const Raster& design, const Mask& body, const Mask& soft, double k,
                 double fabricLuma, const std::array<double, 4>& printBox, Color fabric);

// The part of the picture holding its pixels with alpha above 16 plus a margin of two pixels,
// keeping its place (origin); the whole picture when there are none.
Raster trimTransparent(const Raster& img);
Raster trimTransparent(const PremulRaster& img);

// An S × S render of `design` on a paper card with a soft shadow.
Raster printCard(const Raster& design, int S);

}  // namespace tavrin
