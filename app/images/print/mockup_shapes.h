// The garment outlines of the mockup renderer: paths in a 1000 × 1000 design square (x to the
// right, y downward), the T-shirt and sweatshirt shape tables, and the garment kind read from a
// product text. Pure functions; thread-safe.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace tavrin {

// A point in design units.
struct Mpt {
  double x = 0;
  double y = 0;
  bool operator==(const Mpt&) const = default;
};

// Filled: a closed outline whose last point joins the first (not repeated). Stroked: an open
// polyline.
struct Mpath {
  std::vector<Mpt> pts;

  bool empty() const { return pts.empty(); }
  // Appends one point (a straight segment).
  void line(double x, double y) { pts.push_back({x, y}); }
  // Appends the cubic Bézier from the last point through controls (x1, y1) and (x2, y2) to
  // (x3, y3), flattened to 18 points; the last is (x3, y3) exactly. REQUIRES: !empty().
  void curve(double x1, double y1, double x2, double y2, double x3, double y3);
};

struct GarmentShape {
  Mpath body;                      // closed outline of the whole garment
  Mpath opening;                   // closed outline of the neck or hood opening; may be empty
  std::vector<Mpath> bands;        // rib-knit bands (collar, hood rim, cuffs, waistband), in order
  std::vector<double> bandWidths;  // stroke width of each band, design units
  std::vector<Mpath> seams;        // stitch lines
  std::vector<Mpath> drawstrings;  // hood drawstrings
  Mpath pocket;                    // closed outline of a front pocket; may be empty
  std::array<double, 4> printBox{};  // left, top, right, bottom of the print area
};

// The T-shirt.
GarmentShape teeShape();
// The hooded sweatshirt (`hooded`) or the crewneck sweatshirt.
GarmentShape hoodieShape(bool hooded);

// "hoodie", "crewneck", "tee" or "card" from a product text by plain substring tests on its lower
// case, in that order of groups ("printed" holds "print": a card); "tee" when nothing matches.
std::string_view garmentKind(std::string_view text);

}  // namespace tavrin
