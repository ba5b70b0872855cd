/*
 * Checks the mockup renderer from its parts up to whole pictures. Windowed fills and strokes are
 * compared for exact equality with simple full scans written here, which serve as the reference.
 * Shapes, layout, trimming, blur and print placement are checked against numbers worked out by
 * hand. The last test renders a synthetic design on every garment kind and leaves the pictures on
 * disk for a person to look at.
 */
#include "images/print/mockup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "images/pixels/codecs.h"
#include "images/pixels/colors.h"
#include "images/pixels/pixel_ops.h"
#include "images/print/mockup_masks_internal.h"

namespace tavrin {
namespace {

// Writes the four channels pixel by pixel; with a zero width or height the loop does nothing.
Raster flatRaster(int w, int h, Color c) {
  Raster r = Raster::blank(w, h);
  for (size_t i = 0; i < r.pix.size(); i += 4) {
    r.pix[i] = c.r, r.pix[i + 1] = c.g, r.pix[i + 2] = c.b, r.pix[i + 3] = c.a;
  }
  return r;
}

// The fixture design: a sunset badge with mountains and a lettering bar, drawn on a flat green
// backdrop and then cut out, as a generated design is.
Raster fixtureDesign() {
  const int n = 600;
  Raster r = flatRaster(n, n, {40, 180, 70, 255});
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      uint8_t* p = r.at(x, y);
      const double dx = x - 300, dy = y - 280, d = std::sqrt(dx * dx + dy * dy);
      auto set = [&](int cr, int cg, int cb) { p[0] = cr, p[1] = cg, p[2] = cb; };
      // The bar is tested before the disc and so covers it: the disc reaches down to y = 510, the
      // bar starts at 470.
      if (y >= 470 && y < 540 && x >= 90 && x < 510) {
        // Lettering bar: dark with light "letters".
        const bool letter = (x - 110) % 48 < 30 && y >= 485 && y < 525 && x >= 110 && x < 490 &&
                            !((x - 110) % 48 >= 10 && (x - 110) % 48 < 20 && y >= 495 && y < 515);
        // Letters repeat every 48 pixels and are 30 wide, with a notch 10 wide in rows 495 to 514.
        // At y = 500, x = 110 to 119 is light, 120 to 129 dark and 130 to 139 light again.
        letter ? set(250, 240, 220) : set(30, 20, 50);
      } else if (d <= 230) {
        // Runs from 0 at the disc's top, y = 50, to 1 at its bottom, y = 510, and drives the sky's
        // gradient.
        const double t = (y - 50) / 460.0;
        // Two peaks, at (230, 330) and (400, 360); y grows downward, so the mountains are
        // everything below their slopes.
        const bool mountain = y > 330 + 0.6 * std::abs(x - 230) || y > 360 + 0.8 * std::abs(x - 400);
        const bool sun = std::hypot(x - 300, y - 250) < 70;
        if (mountain) {
          set(60, 30, 90);
        } else if (sun) {
          set(255, 245, 200);
        } else {
          set(255, static_cast<int>(200 - 150 * t), static_cast<int>(60 + 120 * t));
        }
      } else if (d <= 245) {
        set(250, 240, 220);
      }
    }
  }
  return removeBackground(r, 42);
}

// The plain fill every caller's masks must equal: all 3S sample rows, every edge.
Mask fullScan(int S, const std::vector<Mpath>& polygons) {
  const int N = 3 * S;
  const double s = N / 1000.0;
  std::vector<uint8_t> count(static_cast<size_t>(S) * S, 0);
  std::vector<double> xs;
  for (int i = 0; i < N; ++i) {
    const double y = (i + 0.5) / s;
    xs.clear();
    for (const auto& p : polygons) {
      for (size_t j = 0; j < p.pts.size(); ++j) {
        const Mpt& a = p.pts[j];
        const Mpt& b = p.pts[(j + 1) % p.pts.size()];
        // Has to stay the same expression, in the same order of operations, as in the renderer's
        // fill: the masks are compared bit for bit, and another rounding could move a crossing
        // past a sample centre.
        if ((a.y > y) != (b.y > y)) xs.push_back((a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y)) * s);
      }
    }
    std::sort(xs.begin(), xs.end());
    for (size_t k = 0; k + 1 < xs.size(); k += 2) {
      // Limited only to the square, not to the outline's box, so a sample lost by the renderer's
      // window would show up as a difference.
      int from = std::max(0, static_cast<int>(std::ceil(xs[k] - 0.5)));
      int to = std::min(N - 1, static_cast<int>(std::floor(xs[k + 1] - 0.5)));
      for (int c = from; c <= to; ++c) ++count[static_cast<size_t>(i / 3) * S + c / 3];
    }
  }
  Mask m(count.size());
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<float>(count[i]) / 9.0f;
  return m;
}

// The reference for strokes: a full scan of the square for each segment, merged by maximum. Its
// cost grows with segments times S × S, which is why strokes are compared at small sizes only.
Mask fullScanStroke(int S, const Mpath& path, double width) {
  Mask out(static_cast<size_t>(S) * S, 0.0f);
  for (size_t i = 0; i + 1 < path.pts.size(); ++i) {
    Mpt a = path.pts[i], b = path.pts[i + 1];
    double dx = b.x - a.x, dy = b.y - a.y, l = std::sqrt(dx * dx + dy * dy);
    if (l == 0) continue;
    double mx = -dy / l * width * 0.5, my = dx / l * width * 0.5;
    Mask q = fullScan(S, {Mpath{{{a.x + mx, a.y + my}, {b.x + mx, b.y + my}, {b.x - mx, b.y - my},
                                 {a.x - mx, a.y - my}}}});
    for (size_t k = 0; k < out.size(); ++k) out[k] = std::max(out[k], q[k]);
  }
  return out;
}

TEST(Mockup, GarmentKind) {
  struct Case {
    const char* text;
    const char* kind;
  };
  // Several texts match by accident or in more than one group: "that" holds "hat", "steel" holds
  // "tee", and "hoodie tee" goes to the group tested first.
  const Case cases[] = {
      {"printed", "card"},        {"that", "card"},          {"sweatshirt", "crewneck"},
      {"hoodie tee", "hoodie"},   {"", "tee"},               {"Zip-Up jacket", "hoodie"},
      {"Long Sleeve top", "crewneck"}, {"tank", "tee"},      {"steel bottle", "tee"},
      {"mug", "card"},            {"poster", "card"},        {"baseball cap", "card"},
      {"something else", "tee"},
  };
  for (const auto& c : cases) EXPECT_EQ(garmentKind(c.text), c.kind) << c.text;
}

TEST(Mockup, LayoutAtTwoSizes) {
  MockupLayout big = mockupLayout(1200);
  EXPECT_EQ(big.softRadius, 31);
  EXPECT_EQ(big.shadowRadius, 26);
  EXPECT_EQ(big.shadowRight, 8);
  EXPECT_EQ(big.shadowDown, 16);
  EXPECT_EQ(big.cardShadowRadius, 26);
  EXPECT_EQ(big.cardShadowDown, 19);
  MockupLayout small = mockupLayout(50);
  // Scaling 31 down from 1200 to 50 would give about 1.3, so the expected 3 checks a lower limit
  // on the radii.
  EXPECT_EQ(small.softRadius, 3);
  EXPECT_EQ(small.shadowRadius, 3);
  EXPECT_EQ(small.cardShadowRadius, 3);
}

TEST(Mockup, CardIsTheSameForAnyFabric) {
  Raster design = flatRaster(40, 60, {200, 30, 30, 255});
  Raster a = garmentMockup(design, "card", {244, 244, 242, 255}, 160);
  Raster b = garmentMockup(design, "card", {22, 22, 24, 255}, 160);
  ASSERT_EQ(a.width, 160);
  // White and near-black fabric must give the same bytes, since a card has no fabric colour.
  EXPECT_EQ(a.pix, b.pix);
}

TEST(Mockup, WhiteFabricGetsTheCoolerBackdrop) {
  Raster design = flatRaster(10, 10, {200, 30, 30, 255});
  const int S = 200;
  // The expected darkening towards the corners, at pixel (2, 2) of 200: vx = -0.49 and vy = -0.44,
  // so V = 1 - 0.2 × 0.4337, about 0.913. The white fabric's red backdrop value of 208 then comes
  // out near 190.
  const double vx = 2.0 / S - 0.5, vy = 2.0 / S - 0.45, V = 1 - 0.2 * (vx * vx + vy * vy);
  struct Case {
    const char* name;
    Color fabric;
    double backdrop[3];
  };
  const Case cases[] = {
      {"white", parseColor("white"), {208, 211, 216}},
      {"black", parseColor("black"), {236, 234, 230}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raster img = garmentMockup(design, "tee", c.fabric, S);
    const uint8_t* p = img.at(2, 2);  // far from the garment and its shadow
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(p[ch], clamp8(c.backdrop[ch] * V)) << ch;
    EXPECT_EQ(p[3], 255);
  }
}

TEST(Mockup, AnEmptyDesignGivesTheBareGarment) {
  const Color black = parseColor("black");
  Raster bare = garmentMockup(Raster{}, "hoodie", black, 150);
  ASSERT_EQ(bare.width, 150);
  // A design that has a size but no visible pixel must leave no trace on the garment.
  EXPECT_EQ(garmentMockup(flatRaster(10, 10, {255, 255, 255, 0}), "hoodie", black, 150).pix,
            bare.pix);
  // The counter-check: an opaque design does change the picture, so the equality above is not met
  // merely because prints never show.
  EXPECT_NE(garmentMockup(flatRaster(10, 10, {255, 255, 255, 255}), "hoodie", black, 150).pix,
            bare.pix);
  EXPECT_EQ(garmentMockup(flatRaster(0, 7, {}), "tee", black, 150).width, 150);
  EXPECT_TRUE(garmentMockup(Raster{}, "tee", black, 0).empty());
}

TEST(Mockup, AnOddCrossingCountIgnoresTheLastOne) {
  // Given unsorted on purpose. Sorted, 3.1 and 10.2 form the pair, which covers the centres of
  // columns ceil(2.6) = 3 to floor(9.7) = 9, and 20.7 is left over.
  std::vector<double> xs = {10.2, 3.1, 20.7};
  std::vector<std::pair<int, int>> runs;
  mask_internal::forEachInsideRun(xs, 100, [&](int a, int b) { runs.push_back({a, b}); });
  EXPECT_EQ(runs, (std::vector<std::pair<int, int>>{{3, 9}}));
}

TEST(Mockup, AStrokeWithRepeatedPointsAddsNothing) {
  const int S = 120;
  Mpath plain{{{100, 100}, {400, 300}, {700, 320}}};
  // The same corners with zero-length segments between them. Skipping those leaves identical
  // rectangles, so exact equality is expected.
  Mpath repeated{{{100, 100}, {100, 100}, {400, 300}, {400, 300}, {400, 300}, {700, 320}}};
  EXPECT_EQ(strokeBand(S, repeated, 30), strokeBand(S, plain, 30));
  // A path made only of a zero-length segment must still give a full-size mask, all zero.
  Mask none = strokeBand(S, Mpath{{{500, 500}, {500, 500}}}, 30);
  EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](float v) { return v == 0; }));
}

TEST(Mockup, MasksEqualThePlainFullScanOnEveryShape) {
  const GarmentShape shapes[] = {teeShape(), hoodieShape(true), hoodieShape(false)};
  const Mpath card{{{180, 140}, {820, 140}, {820, 860}, {180, 860}}};
  // Every outline at the mockup size; the bands (one fill per segment) at smaller sizes.
  for (const auto& g : shapes) {
    EXPECT_EQ(rasterize(1200, g.body), fullScan(1200, {g.body}));
    EXPECT_EQ(rasterize(1200, g.opening), fullScan(1200, {g.opening}));
  }
  // At 97 a design unit is 0.291 samples, so the outlines' whole-number coordinates rarely fall in
  // step with the sample grid and rounding is put to work.
  for (int S : {97, 300}) {
    SCOPED_TRACE(S);
    EXPECT_EQ(rasterize(S, card), fullScan(S, {card}));
    for (const auto& g : shapes) {
      EXPECT_EQ(rasterize(S, g.body), fullScan(S, {g.body}));
      EXPECT_EQ(rasterize(S, g.opening), fullScan(S, {g.opening}));
      if (!g.pocket.empty()) {
        EXPECT_EQ(rasterize(S, g.pocket), fullScan(S, {g.pocket}));
      }
      // Outlines passed together cancel where they overlap.
      std::vector<Mpath> both = {g.body, g.opening};
      EXPECT_EQ(rasterize(S, both), fullScan(S, both));
      for (size_t i = 0; i < g.bands.size(); ++i) {
        EXPECT_EQ(strokeBand(S, g.bands[i], g.bandWidths[i]),
                  fullScanStroke(S, g.bands[i], g.bandWidths[i]));
      }
      // At S = 97 a width of 2.2 units is about 0.64 of a sample, so these bands can slip between
      // sample centres and exercise runs that hold no sample.
      for (const auto& p : g.seams) EXPECT_EQ(strokeBand(S, p, 2.2), fullScanStroke(S, p, 2.2));
      for (const auto& p : g.drawstrings) EXPECT_EQ(strokeBand(S, p, 9), fullScanStroke(S, p, 9));
    }
  }
}

TEST(Mockup, ShapesFollowTheirTables) {
  GarmentShape tee = teeShape();
  // Left half: 1 + 18 + 18 + 1 + 18 + 1 + 18 + 18 points, then its mirror without the last.
  EXPECT_EQ(tee.body.pts.size(), 93u + 92u);
  // The outline starts and ends on the same point of the axis. Index 92 is the bottom centre,
  // where the halves meet, and 93 mirrors 91.
  EXPECT_EQ(tee.body.pts.front(), (Mpt{500, 92}));
  EXPECT_EQ(tee.body.pts.back(), (Mpt{500, 92}));
  EXPECT_EQ(tee.body.pts[92], (Mpt{500, 918}));
  EXPECT_EQ(tee.body.pts[93], (Mpt{1000 - tee.body.pts[91].x, tee.body.pts[91].y}));
  GarmentShape hoodie = hoodieShape(true);
  EXPECT_EQ(hoodie.bands.size(), 4u);
  // Also fixes the order of the bands: the rim first, then the two cuffs, then the waistband.
  EXPECT_EQ(hoodie.bandWidths, (std::vector<double>{14, 46, 46, 70}));
  EXPECT_EQ(hoodie.drawstrings.size(), 2u);
  EXPECT_FALSE(hoodie.pocket.empty());
  GarmentShape crew = hoodieShape(false);
  EXPECT_EQ(crew.bandWidths, (std::vector<double>{26, 46, 46, 70}));
  EXPECT_TRUE(crew.pocket.empty());
  EXPECT_EQ(crew.body.pts.front(), (Mpt{500, 120}));
}

TEST(Mockup, BlurKeepsItsInputAndAFlatMask) {
  const int S = 40;
  Mask flat(S * S, 1.0f);
  Mask spot(S * S, 0.0f);
  // One lit pixel in the middle. Three passes with r = 3 spread it at most 9 pixels, so it stays
  // clear of the edges.
  spot[20 * S + 20] = 1.0f;
  const Mask before = spot;
  Mask blurred = blurMask(spot, S, 3);
  EXPECT_EQ(spot, before);
  EXPECT_GT(blurred[20 * S + 20], 0.0f);
  EXPECT_LT(blurred[20 * S + 20], 1.0f);
  // Repeated edge pixels keep a flat mask flat right up to the border. The tolerance is for the
  // rounding that running sums gather.
  for (float v : blurMask(flat, S, 5)) EXPECT_NEAR(v, 1.0f, 1e-5);
}

TEST(Mockup, TrimKeepsTwoPixelsAroundTheSolidPart) {
  Raster img = flatRaster(40, 30, {0, 0, 0, 0});
  // The solid part covers x = 10 to 12 and y = 5 to 6. With two pixels around it that is 8 to 14
  // and 3 to 8, hence 7 × 6 from (8, 3), and (2, 2) in the result is the old (10, 5).
  for (int y = 5; y <= 6; ++y) {
    for (int x = 10; x <= 12; ++x) img.at(x, y)[3] = 200;
  }
  img.at(30, 25)[3] = 16;  // not above 16: ignored
  Raster t = trimTransparent(img);
  EXPECT_EQ(t.minX, 8);
  EXPECT_EQ(t.minY, 3);
  EXPECT_EQ(t.width, 7);
  EXPECT_EQ(t.height, 6);
  EXPECT_EQ(t.at(2, 2)[3], 200);
  Raster edge = flatRaster(5, 5, {0, 0, 0, 0});
  // In a corner the margin is cut off at the picture's edge: x = 0 to 2 and y = 2 to 4, three
  // pixels each way.
  edge.at(0, 4)[3] = 255;
  Raster e = trimTransparent(edge);
  EXPECT_EQ(e.minX, 0);
  EXPECT_EQ(e.width, 3);
  EXPECT_EQ(e.minY, 2);
  EXPECT_EQ(e.height, 3);
  // With nothing visible the picture keeps its full size instead of shrinking to nothing.
  EXPECT_EQ(trimTransparent(flatRaster(6, 4, {9, 9, 9, 0})).width, 6);
}

TEST(Mockup, AWideDesignFillsTheBoxWidthAQuarterDown) {
  // Card print box (230, 190)-(770, 810) at k = 1: a 400 × 100 design becomes 540 × 135 at
  // (230, 190 + (620 − 135) / 4 = 311).
  Raster img = printCard(flatRaster(400, 100, {220, 20, 20, 255}), 1000);
  // Loose limits, so that paper shading and soft edges do not decide the result.
  auto red = [&](int x, int y) { return img.at(x, y)[0] > 150 && img.at(x, y)[1] < 80; };
  EXPECT_TRUE(red(230, 311));
  EXPECT_TRUE(red(769, 445));
  // The four misses each lie one pixel outside the print: left, top, right and bottom.
  EXPECT_FALSE(red(229, 311));
  EXPECT_FALSE(red(230, 310));
  EXPECT_FALSE(red(770, 400));
  EXPECT_FALSE(red(500, 446));
}

TEST(Mockup, Screenshots) {
  const std::string dir = std::string(TAVRIN_TEST_BUILD_DIR) + "/screenshots";
  const Raster design = fixtureDesign();
  struct Render {
    const char* file;
    const char* kind;
    const char* fabric;
  };
  const Render renders[] = {
      {"mockup-tee-white.png", "tee", "white"},
      {"mockup-hoodie-black.png", "hoodie", "black"},
      {"mockup-crewneck-heather-gray.png", "crewneck", "heather gray"},
      {"mockup-card.png", "card", "white"},
  };
  for (const auto& r : renders) {
    SCOPED_TRACE(r.file);
    // The same size as in the layout and mask tests, so the saved pictures show the geometry those
    // tests check.
    Raster img = garmentMockup(design, r.kind, parseColor(r.fabric), 1200);
    const std::string path = dir + "/" + r.file;
    ASSERT_TRUE(savePNG(path, img));
    auto back = decodeImage(path);
    // Stops the test before `back` is dereferenced when decoding fails.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->width, 1200);
    EXPECT_EQ(back->height, 1200);
    // PNG is lossless, so the decoded pixels must match the render byte for byte.
    EXPECT_EQ(back->pix, img.pix);
  }
}

}  // namespace
}  // namespace tavrin
