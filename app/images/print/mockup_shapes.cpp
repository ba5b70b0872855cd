/*
 * Builds the garment outlines as point lists and picks a garment kind from a product text. Body
 * outlines are drawn as a left half, from the top centre down to the bottom centre, and completed
 * by reflection about x = 500. Curves are flattened as they are added, each starting from the
 * path's last point, so the order of calls defines the shape. The bands and their widths are
 * parallel lists that have to grow together.
 */
#include "images/print/mockup_shapes.h"

#include <string>

#include "base/unicode_text.h"

namespace tavrin {
namespace {

// The left half of a body outline followed by its mirror image: every point but the last, in
// reverse order, with x replaced by 1000 − x (the outline ends on a repeat of its first point).
Mpath mirrored(Mpath left) {
  // The size is taken before the loop appends. Starting at n - 2 skips the last point, which lies
  // on the axis and is its own mirror image: 93 points become 93 + 92 = 185. REQUIRES: at least
  // one point, or n - 1 wraps around.
  size_t n = left.pts.size();
  for (size_t i = n - 1; i-- > 0;) left.pts.push_back({1000 - left.pts[i].x, left.pts[i].y});
  return left;
}

// Gives a path its first point, which curve needs as its start.
Mpath startAt(double x, double y) {
  Mpath p;
  p.line(x, y);
  return p;
}

}  // namespace

void Mpath::curve(double x1, double y1, double x2, double y2, double x3, double y3) {
  // A copy, because push_back may reallocate and leave a reference dangling.
  const Mpt p0 = pts.back();
  for (int i = 1; i <= 18; ++i) {
    double t = i / 18.0;
    double u = 1 - t;
    // The Bernstein weights, which sum to 1; at i = 9 they are 0.125, 0.375, 0.375 and 0.125.
    double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    pts.push_back({a * p0.x + b * x1 + c * x2 + d * x3, a * p0.y + b * y1 + c * y2 + d * y3});
  }
  // Replaces the computed end so that rounding cannot keep outlines that meet at this point from
  // sharing it exactly.
  pts.back() = {x3, y3};
}

GarmentShape teeShape() {
  GarmentShape g;
  Mpath body = startAt(500, 92);
  body.curve(455, 92, 420, 97, 392, 106);
  body.curve(345, 124, 300, 136, 252, 150);
  body.line(108, 318);
  body.curve(130, 342, 160, 368, 184, 386);
  body.line(256, 326);
  body.curve(262, 520, 258, 720, 262, 908);
  body.curve(380, 916, 450, 918, 500, 918);
  g.body = mirrored(std::move(body));

  // Runs along the body's top edge from left to right, then back along a lower curve to its start.
  g.opening = startAt(392, 106);
  g.opening.curve(420, 97, 455, 92, 500, 92);
  g.opening.curve(545, 92, 580, 97, 608, 106);
  g.opening.curve(585, 150, 545, 170, 500, 170);
  g.opening.curve(455, 170, 415, 150, 392, 106);

  // Follows the opening's lower edge, so the band of width 20 reaches 10 units to either side of
  // it.
  Mpath collar = startAt(392, 106);
  collar.curve(415, 150, 455, 170, 500, 170);
  collar.curve(545, 170, 585, 150, 608, 106);
  g.bands.push_back(std::move(collar));
  g.bandWidths.push_back(20);

  g.seams = {Mpath{{{116, 332}, {190, 372}}}, Mpath{{{810, 372}, {884, 332}}},
             Mpath{{{264, 888}, {736, 888}}}};
  g.printBox = {335, 225, 665, 600};
  return g;
}

GarmentShape hoodieShape(bool hooded) {
  GarmentShape g;
  Mpath body;
  // Both branches stop where the shared outline below takes over, so its first curve starts from
  // (362, 196) or (386, 134).
  if (hooded) {
    body = startAt(500, 28);
    body.curve(420, 28, 352, 70, 345, 150);
    body.curve(343, 172, 350, 186, 362, 196);
  } else {
    body = startAt(500, 120);
    body.curve(452, 120, 418, 124, 386, 134);
  }
  body.curve(318, 208, 268, 214, 230, 226);
  body.curve(178, 400, 132, 560, 96, 712);
  body.line(186, 744);
  body.curve(214, 600, 240, 470, 262, 372);
  body.curve(266, 560, 268, 720, 276, 858);
  body.line(286, 920);
  body.curve(380, 926, 450, 928, 500, 928);
  g.body = mirrored(std::move(body));

  if (hooded) {
    g.opening = startAt(500, 70);
    g.opening.curve(445, 70, 402, 108, 400, 160);
    g.opening.curve(400, 196, 452, 232, 500, 262);
    g.opening.curve(548, 232, 600, 196, 600, 160);
    g.opening.curve(598, 108, 555, 70, 500, 70);

    Mpath rim = startAt(400, 160);
    rim.curve(400, 196, 452, 232, 500, 262);
    rim.curve(548, 232, 600, 196, 600, 160);
    g.bands.push_back(std::move(rim));
    g.bandWidths.push_back(14);

    // The two strings are not mirror images: the left ends at y = 410, the right at 400.
    Mpath left = startAt(472, 246);
    left.curve(468, 300, 462, 350, 456, 410);
    Mpath right = startAt(528, 246);
    right.curve(532, 305, 540, 352, 546, 400);
    g.drawstrings = {std::move(left), std::move(right)};

    g.pocket = startAt(372, 628);
    g.pocket.line(628, 628);
    g.pocket.curve(650, 690, 668, 760, 676, 822);
    g.pocket.line(324, 822);
    g.pocket.curve(332, 760, 350, 690, 372, 628);
    g.printBox = {348, 300, 652, 590};
  } else {
    g.opening = startAt(386, 134);
    g.opening.curve(418, 124, 452, 120, 500, 120);
    g.opening.curve(548, 120, 582, 124, 614, 134);
    g.opening.curve(590, 168, 548, 182, 500, 182);
    g.opening.curve(452, 182, 410, 168, 386, 134);

    Mpath collar = startAt(386, 134);
    collar.curve(410, 168, 452, 182, 500, 182);
    collar.curve(548, 182, 590, 168, 614, 134);
    g.bands.push_back(std::move(collar));
    g.bandWidths.push_back(26);
    g.printBox = {340, 250, 660, 640};
  }

  // Added after the collar or rim band, so that one stays first; each push to bands needs its
  // matching width.
  g.bands.push_back(Mpath{{{101, 690}, {191, 722}}});
  g.bandWidths.push_back(46);
  g.bands.push_back(Mpath{{{809, 722}, {899, 690}}});
  g.bandWidths.push_back(46);
  Mpath waist = startAt(280, 884);
  waist.curve(400, 890, 600, 890, 720, 884);
  g.bands.push_back(std::move(waist));
  g.bandWidths.push_back(70);
  return g;
}

std::string_view garmentKind(std::string_view text) {
  struct Group {
    std::string_view kind;
    std::vector<std::string_view> words;
  };
  // The order decides when a text matches several groups. "sweatshirt" also contains "shirt", so
  // the crewneck group must come before the tee group. Matches inside words count too: "that"
  // contains "hat" and gives a card.
  static const Group kGroups[] = {
      {"hoodie", {"hoodie", "hoody", "zip-up", "zip up"}},
      {"crewneck",
       {"crewneck", "sweatshirt", "pullover", "sweater", "long sleeve", "long-sleeve",
        "longsleeve"}},
      {"tee", {"tee", "t-shirt", "tshirt", "shirt", "tank", "jersey"}},
      {"card", {"poster", "print", "sticker", "mug", "tote", "case", "cap", "hat", "pin", "card"}},
  };
  std::string lower = lowerCase(text);
  for (const auto& g : kGroups) {
    for (std::string_view w : g.words) {
      if (lower.find(w) != std::string::npos) return g.kind;
    }
  }
  return "tee";
}

}  // namespace tavrin
