/*
 * Checks the raster operations and colour parsing against small pictures and numbers worked out by
 * hand. Background removal is tested on black pictures with ink shapes, so distances can be
 * computed on paper. Resizing is compared byte for byte with a slower reference written in this
 * file, and print placement is checked both as numbers and as pixels on a canvas. Random pictures
 * come from generators with fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "images/pixels/colors.h"
#include "images/pixels/pixel_ops.h"
#include "images/pixels/raster.h"

namespace tavrin {
namespace {

Raster filled(int w, int h, Color c) {
  Raster r = Raster::blank(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = r.at(x, y);
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  }
  return r;
}

void put(Raster& r, int x, int y, Color c) {
  uint8_t* p = r.at(x, y);
  p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
}

// The alpha of every pixel as rows of text: '.' for 0, '#' for 255, else the number in brackets.
std::vector<std::string> alphaMap(const Raster& r) {
  std::vector<std::string> rows;
  for (int y = 0; y < r.height; ++y) {
    std::string row;
    for (int x = 0; x < r.width; ++x) {
      int a = r.at(x, y)[3];
      if (a == 0 || a == 255) {
        row += a == 0 ? '.' : '#';
      } else {
        row.append("[").append(std::to_string(a)).append("]");
      }
    }
    rows.push_back(row);
  }
  return rows;
}

// With a border wholly of this black the sampled mean is 0, so a pixel's distance is simply the
// length of its RGB vector. kInk lies at about 217, beyond 2.2 · 42 = 92.4, so at tolerance 42 ink
// on the rim keeps its full alpha.
constexpr Color kBackdrop{0, 0, 0, 255};
constexpr Color kInk{200, 60, 60, 255};

// A w × h backdrop with a ring of ink around a hole of `hole` backdrop pixels in one row.
Raster pocketPicture(int w, int h, int hole) {
  // The ink covers rows 2 to 4 and columns 2 to hole + 3. The picture needs w >= hole + 5 and h >=
  // 6, or ink reaches the border and shifts the sampled backdrop colour.
  Raster r = filled(w, h, kBackdrop);
  for (int y = 2; y <= 4; ++y) {
    for (int x = 2; x <= hole + 3; ++x) put(r, x, y, kInk);
  }
  for (int x = 3; x < hole + 3; ++x) put(r, x, 3, kBackdrop);
  return r;
}

TEST(Pixels, BackgroundRemovalCases) {
  struct Case {
    const char* name;
    Raster picture;
    double tolerance;
    std::vector<std::string> alpha;  // expected alphaMap; empty: see `check`
    // A negative checkX skips the single-pixel check; with an empty `alpha` as well, only the size
    // is compared.
    int checkX = -1, checkY = -1, checkAlpha = -1;
  };
  std::vector<Case> cases;
  cases.push_back({"a plain picture becomes fully transparent", filled(5, 3, {90, 140, 30, 255}),
                   42, {".....", ".....", "....."}});
  {
    // (3, 4, 0) lies exactly 5 from the black backdrop: backdrop-coloured, and reached. Its
    // neighbour at √34 stays, with alpha 255 · √34 / 11.
    Raster r = filled(4, 3, kBackdrop);
    put(r, 1, 1, {3, 4, 0, 255});
    put(r, 2, 1, {3, 5, 0, 255});
    cases.push_back({"distance exactly t counts", r, 5, {"....", "..[135].", "...."}});
  }
  {
    // Distance √(46² + 5²) = 46.27 from the backdrop at t = 42: f = 0.5008, alpha 255 → 127.
    Raster r = filled(5, 5, kBackdrop);
    for (int y = 1; y <= 3; ++y) {
      for (int x = 1; x <= 3; ++x) put(r, x, y, kInk);
    }
    put(r, 1, 2, {46, 5, 0, 255});
    cases.push_back({"the 46.2 neighbour keeps half", r, 42, {}, 1, 2, 127});
  }
  {
    // Far from the backdrop (distance over 2.2 · t) the factor stops at 1.
    Raster r = filled(5, 5, kBackdrop);
    for (int y = 1; y <= 3; ++y) {
      for (int x = 1; x <= 3; ++x) put(r, x, y, kInk);
    }
    // The starting alpha of 200 shows that the factor scales the alpha already there: 250 / 92.4
    // is limited to 1, so 200 stays 200 and does not become 255.
    put(r, 1, 2, {250, 0, 0, 200});
    cases.push_back({"a far rim pixel keeps its alpha", r, 42, {}, 1, 2, 200});
  }
  // 30 × 20 = 600 pixels: the pocket limit is 2.
  cases.push_back({"a pocket of n/300 pixels goes", pocketPicture(30, 20, 2), 42, {}, 3, 3, 0});
  // The search takes columns 3, 4 and 5, sees 3 > 2 and gives up. All three are then marked
  // visited, so no later search starts among them.
  cases.push_back({"one pixel more stays", pocketPicture(30, 20, 3), 42, {}, 3, 3, 255});
  // 17 × 17 = 289 pixels: the limit is 0 and no pocket goes.
  cases.push_back({"no pocket below 300 pixels", pocketPicture(17, 17, 1), 42, {}, 3, 3, 255});
  // removeBackground returns before sampling the border, which an empty picture does not have.
  cases.push_back({"an empty picture", Raster{}, 42, {}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raster out = removeBackground(c.picture, c.tolerance);
    EXPECT_EQ(out.width, c.picture.width);
    EXPECT_EQ(out.height, c.picture.height);
    if (!c.alpha.empty()) {
      EXPECT_EQ(alphaMap(out), c.alpha);
    }
    if (c.checkX >= 0) {
      EXPECT_EQ(out.at(c.checkX, c.checkY)[3], c.checkAlpha);
      // The colour stays; only alpha changes.
      EXPECT_EQ(out.at(c.checkX, c.checkY)[0], c.picture.at(c.checkX, c.checkY)[0]);
    }
  }
}

TEST(Pixels, PocketSearchGivenUpLeavesTheRestToLaterSearches) {
  // A 40 × 40 picture (limit 5) with a backdrop-coloured run of 8 inside the ink: the search
  // from its first pixel outgrows the limit after taking 6, which stay; the next search starts
  // in the remaining 2 and removes them. The last kept pixel now borders the removed ones and,
  // being at distance 0, keeps 35 % of its alpha.
  Raster r = filled(40, 40, kBackdrop);
  // The ink encloses the run on all sides, so the flood from the border cannot reach it and only
  // the pocket search decides.
  for (int y = 5; y <= 10; ++y) {
    for (int x = 5; x <= 20; ++x) put(r, x, y, kInk);
  }
  for (int x = 6; x <= 13; ++x) put(r, x, 7, kBackdrop);
  Raster out = removeBackground(r, 42);
  for (int x = 6; x <= 10; ++x) EXPECT_EQ(out.at(x, 7)[3], 255) << x;
  // Column 11 is the sixth pixel taken and touches cleared column 12: 255 · 0.35 = 89.25, cut to
  // 89. Columns 6 to 10 touch no cleared pixel.
  EXPECT_EQ(out.at(11, 7)[3], 89);
  EXPECT_EQ(out.at(12, 7)[3], 0);
  EXPECT_EQ(out.at(13, 7)[3], 0);
}

// At ratio 1 each output centre falls on a source pixel, where the kernel is 1, and it is exactly
// 0 at distances 1 and 2. One tap is left, so the bytes must match without any tolerance.
TEST(Pixels, ResizeToTheSameSizeIsThePremultipliedSource) {
  std::mt19937 rng(7);
  Raster r = Raster::blank(23, 17);
  for (auto& b : r.pix) b = static_cast<uint8_t>(rng());
  PremulRaster out = resize(r, 23, 17);
  PremulRaster pre = toPremultiplied(r);
  EXPECT_EQ(out.pix, pre.pix);
  // This overload takes pixels that are already premultiplied; multiplying by alpha a second time
  // would darken the translucent ones.
  EXPECT_EQ(resize(pre, 23, 17).pix, pre.pix);
}

// Resizing as the plain two-pass rule states it: the whole intermediate buffer of real numbers,
// one output value at a time.
PremulRaster plainResize(const Raster& src, int nw, int nh) {
  PremulRaster pre = toPremultiplied(src);
  const int w = src.width, h = src.height;
  auto K = [](double x) {
    if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
    if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
    return 0.0;
  };
  // Resamples one line from `from` to `to` samples. `value` reads a source sample and `store`
  // takes the result, so the same code serves rows and columns.
  auto pass = [&](int from, int to, auto&& value, auto&& store) {
    double ratio = static_cast<double>(from) / to, scale = std::max(1.0, ratio);
    for (int i = 0; i < to; ++i) {
      double c = ratio * (i + 0.5) - 0.5;
      double sum[4] = {0, 0, 0, 0}, weights = 0;
      // Taps are added in ascending k, as in makeTaps. Floating-point sums depend on the order of
      // addition, and the comparison with resize is exact.
      for (int k = static_cast<int>(std::floor(c - 2 * scale)); k <= std::ceil(c + 2 * scale); ++k) {
        double wt = K(std::abs(k - c) / scale);
        if (wt == 0) continue;
        // Taps beyond the edge read the edge pixel again and their weight still counts, so borders
        // do not fade towards zero.
        int at = std::clamp(k, 0, from - 1);
        for (int ch = 0; ch < 4; ++ch) sum[ch] += wt * value(at, ch);
        weights += wt;
      }
      for (int ch = 0; ch < 4; ++ch) store(i, ch, sum[ch] / weights);
    }
  };
  // Holds the horizontal result, nw wide but still h high. It is neither rounded nor clamped,
  // since doing so between the passes would change the final bytes.
  std::vector<double> mid(static_cast<size_t>(nw) * h * 4);
  for (int y = 0; y < h; ++y) {
    pass(w, nw, [&](int x, int ch) { return static_cast<double>(pre.at(x, y)[ch]); },
         [&](int x, int ch, double v) { mid[(static_cast<size_t>(y) * nw + x) * 4 + ch] = v; });
  }
  PremulRaster out = PremulRaster::blank(nw, nh);
  std::vector<double> col(static_cast<size_t>(nh) * 4);
  for (int x = 0; x < nw; ++x) {
    pass(h, nh, [&](int y, int ch) { return mid[(static_cast<size_t>(y) * nw + x) * 4 + ch]; },
         [&](int y, int ch, double v) { col[static_cast<size_t>(y) * 4 + ch] = v; });
    for (int y = 0; y < nh; ++y) {
      double a = std::clamp(col[y * 4 + 3], 0.0, 255.0);
      // Colour is limited by the clamped alpha before rounding, so overshoot cannot leave a
      // premultiplied channel above its alpha.
      for (int ch = 0; ch < 3; ++ch) {
        out.at(x, y)[ch] = static_cast<uint8_t>(static_cast<int>(std::clamp(col[y * 4 + ch], 0.0, a) + 0.5));
      }
      out.at(x, y)[3] = static_cast<uint8_t>(static_cast<int>(a + 0.5));
    }
  }
  return out;
}

TEST(Pixels, ResizeWithARollingWindowEqualsTheWholeBuffer) {
  std::mt19937 rng(11);
  Raster r = Raster::blank(37, 23);
  for (auto& b : r.pix) b = static_cast<uint8_t>(rng());
  // From 37 × 23 these mix enlarging and shrinking per axis. At 3 × 2 the vertical window spans
  // all 23 source rows, so the ring is as large as the picture; at 37 × 90 the width stays as it
  // is.
  for (auto [w, h] : {std::pair{101, 9}, std::pair{5, 50}, std::pair{160, 97}, std::pair{3, 2},
                      std::pair{37, 90}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    EXPECT_EQ(resize(r, w, h).pix, plainResize(r, w, h).pix);
  }
}

TEST(Pixels, ResizeKeepsFlatColourAndThePremultipliedRule) {
  // Enlarging and shrinking a flat half-transparent colour keeps it; overshoot never makes a
  // colour channel exceed alpha.
  Raster flat = filled(9, 7, {200, 100, 50, 128});
  for (auto [w, h] : {std::pair{31, 5}, std::pair{3, 40}, std::pair{1, 1}}) {
    PremulRaster out = resize(flat, w, h);
    ASSERT_EQ(out.width, w);
    for (size_t i = 0; i < out.pix.size(); i += 4) {
      // The source is premultiplied first: 200 · 128 / 255 is cut to 100. Dividing by the weight
      // sum gives 100 back, and rounding absorbs tiny floating-point errors.
      EXPECT_EQ(out.pix[i], 200 * 128 / 255);
      EXPECT_EQ(out.pix[i + 3], 128);
    }
  }
  // A hard step from transparent to opaque white is where the kernel's negative lobes push values
  // below 0 and above 255.
  Raster edge = filled(8, 8, {255, 255, 255, 255});
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 4; ++x) put(edge, x, y, {0, 0, 0, 0});
  }
  PremulRaster out = resize(edge, 29, 29);
  for (size_t i = 0; i < out.pix.size(); i += 4) {
    for (int c = 0; c < 3; ++c) EXPECT_LE(out.pix[i + c], out.pix[i + 3]);
  }
  EXPECT_TRUE(resize(edge, 0, 5).empty());
  EXPECT_TRUE(resize(Raster{}, 5, 5).empty());
}

TEST(Pixels, PrintPlacement) {
  struct Case {
    int w, h, W, H;
    PrintPlacement want;
  };
  // The second case is bound by height: s = 5184 / 1344 = 3.857, so the width is 2962, x = (4500 -
  // 2962) / 2 = 769 and y = 0.15 · 216 = 32.4, cut to 32. A design that cannot be drawn gives
  // zeros in all four fields.
  const Case cases[] = {
      {1024, 1024, 4500, 5400, {90, 162, 4320, 4320}},
      {768, 1344, 4500, 5400, {769, 32, 2962, 5184}},
      {1, 16384, 4500, 5400, {0, 0, 0, 0}},  // scaled width 0: nothing drawn
      {0, 10, 4500, 5400, {0, 0, 0, 0}},
      {10, 10, 0, 5400, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    PrintPlacement p = printPlacement(c.w, c.h, c.W, c.H);
    EXPECT_EQ(p.x, c.want.x);
    EXPECT_EQ(p.y, c.want.y);
    EXPECT_EQ(p.width, c.want.width);
    EXPECT_EQ(p.height, c.want.height);
  }
}

TEST(Pixels, PrintFileDrawsTheDesignWhereItIsPlaced) {
  PremulRaster canvas = printFile(filled(1024, 1024, {10, 200, 30, 255}), 4500, 5400);
  ASSERT_EQ(canvas.width, 4500);
  ASSERT_EQ(canvas.height, 5400);
  // The box starts inside out, so a canvas with nothing drawn fails the checks below instead of
  // passing by chance.
  int x0 = canvas.width, y0 = canvas.height, x1 = -1, y1 = -1;
  for (int y = 0; y < canvas.height; ++y) {
    for (int x = 0; x < canvas.width; ++x) {
      if (canvas.at(x, y)[3] != 0) {
        x0 = std::min(x0, x), x1 = std::max(x1, x);
        y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
    }
  }
  EXPECT_EQ(x0, 90);
  EXPECT_EQ(y0, 162);
  EXPECT_EQ(x1 - x0 + 1, 4320);
  EXPECT_EQ(y1 - y0 + 1, 4320);
  // The point lies well inside the placed square, and at alpha 255 premultiplying leaves green at
  // 200.
  EXPECT_EQ(canvas.at(2000, 2000)[1], 200);

  PremulRaster thin = printFile(filled(1, 16384, kInk), 4500, 5400);
  ASSERT_EQ(thin.width, 4500);
  // Looks at the alpha of one pixel in 4099 instead of all 24.3 million. 4099 shares no factor
  // with the width 4500, so the samples wander across the columns.
  for (size_t i = 3; i < thin.pix.size(); i += 4 * 4099) EXPECT_EQ(thin.pix[i], 0);
  // An empty design still yields a canvas of the requested size.
  EXPECT_EQ(printFile(Raster{}, 30, 20).width, 30);
  EXPECT_TRUE(printFile(filled(3, 3, kInk), 0, 0).empty());
}

TEST(Pixels, ColourWords) {
  struct Case {
    const char* text;
    Color want;
  };
  // "light navy" has no exact entry, so navy is lightened: 28 · 0.6 + 100 = 116.8, cut to 116.
  // "light blue" is an entry and comes back unchanged. "##1e90ff" loses one "#" and keeps seven
  // characters, so it is no code and ends as black. Broken UTF-8 after "Navy" does not hide the
  // name, while full-width letters do not match it.
  const Case cases[] = {
      {"Grey", {0x82, 0x82, 0x86, 255}},
      {"  GREY  ", {0x82, 0x82, 0x86, 255}},
      {"Off White", {0xee, 0xea, 0xe0, 255}},
      {"#1E90FF", {30, 144, 255, 255}},
      {"1e90ff", {30, 144, 255, 255}},
      {"heather navy", {0x96, 0x96, 0x9a, 255}},
      {"light navy", {116, 122, 144, 255}},
      {"light blue", {150, 190, 228, 255}},
      {"light blue shirt", {190, 214, 236, 255}},
      {"washed red", {205, 118, 122, 255}},
      {"silver", {0x16, 0x16, 0x18, 255}},
      {"", {0x16, 0x16, 0x18, 255}},
      {"#", {0x16, 0x16, 0x18, 255}},
      {"#12345", {0x16, 0x16, 0x18, 255}},
      {"#GGGGGG", {0x16, 0x16, 0x18, 255}},
      {"##1e90ff", {0x16, 0x16, 0x18, 255}},
      {"Navy ✓ \xff\xfe", {0x1c, 0x26, 0x4a, 255}},
      {"Ｎａｖｙ", {0x16, 0x16, 0x18, 255}},
      {"NAVY", {0x1c, 0x26, 0x4a, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Color got = parseColor(c.text);
    EXPECT_EQ(got.r, c.want.r);
    EXPECT_EQ(got.g, c.want.g);
    EXPECT_EQ(got.b, c.want.b);
    EXPECT_EQ(got.a, c.want.a);
  }
  EXPECT_EQ(garmentColors().size(), 30u);
}

// The cut is what parseColor's lightened values rest on. A bare cast of 1e300 or NaN to an integer
// is undefined behaviour in C++, so both need a defined result here.
TEST(Pixels, Clamp8CutsTowardZeroWithinRange) {
  EXPECT_EQ(clamp8(-3.5), 0);
  EXPECT_EQ(clamp8(0.99), 0);
  EXPECT_EQ(clamp8(127.9), 127);
  EXPECT_EQ(clamp8(255.0), 255);
  EXPECT_EQ(clamp8(1e300), 255);
  EXPECT_EQ(clamp8(std::nan("")), 0);
}

TEST(Pixels, StraightAndPremultipliedConversions) {
  Raster r = Raster::blank(4, 1);
  const uint8_t px[] = {200, 100, 50, 255, 200, 100, 50, 128, 9, 9, 9, 0, 255, 255, 255, 1};
  std::copy(std::begin(px), std::end(px), r.pix.begin());
  PremulRaster pre = toPremultiplied(r);
  // The second pixel gives 200 · 128 / 255 = 100.4, cut to 100. Alpha 0 wipes the colour, and at
  // alpha 1 a full channel becomes 1.
  const PixelBytes wantPre = {200, 100, 50, 255, 100, 50, 25, 128,
                                        0,   0,   0,  0,   1,   1,  1,  1};
  EXPECT_EQ(pre.pix, wantPre);
  // Back to straight: c · 65535 / a >> 8; alpha 0 gives all zeros.
  const PixelBytes wantBack = {200, 100, 50, 255, 199, 99, 49, 128,
                                         0,   0,   0,  0,   255, 255, 255, 1};
  // The round trip is not exact: 100 · 65535 / 128 = 51199, shifted right by 8, is 199 and not the
  // original 200. Opaque pixels come back unchanged.
  EXPECT_EQ(toNRGBA(pre).pix, wantBack);
}

}  // namespace
}  // namespace tavrin
