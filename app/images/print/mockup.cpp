/*
 * Draws a garment or a card as a square picture and prints a design on it. Shapes are given on a
 * 1000-unit square and turned into coverage masks at the wanted size; the garment's shading is
 * built up per pixel from folds, edges, light and grain. The design goes on last, because
 * printDesign takes its shading from the fabric already drawn and limits the print to the body
 * mask. The design is trimmed first, so clear margins don't make the print smaller.
 */
#include "images/print/mockup.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "images/pixels/pixel_ops.h"
#include "images/print/mockup_masks_internal.h"

namespace tavrin {
namespace {

// 1 + amplitude · (n/65535 − 0.5) for the pixel's hash n (wrapping 32-bit arithmetic).
double grain(int x, int y, double amplitude) {
  // The hash depends on the position alone, so the same picture comes out on every run. With an
  // amplitude of 0.012 the factor stays between 0.994 and 1.006.
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u;
  h ^= h >> 13;
  uint32_t n = (h * 1274126177u) & 0xffffu;
  return 1 + amplitude * (n / 65535.0 - 0.5);
}

double lum(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

// Widens before multiplying, so a large S can't overflow int.
size_t index(int x, int y, int S) {
  return static_cast<size_t>(y) * static_cast<size_t>(S) + static_cast<size_t>(x);
}

using mask_internal::MaskWindow;

MaskWindow fillOne(int S, const Mpath& p) {
  const Mpath* one = &p;
  return mask_internal::fillWindow(S, std::span<const Mpath* const>(&one, 1));
}

// The largest value of several windows at (x, y).
float maxAt(const std::vector<MaskWindow>& wins, int x, int y) {
  float v = 0;
  for (const auto& w : wins) v = std::max(v, w.at(x, y));
  return v;
}

}  // namespace

MockupLayout mockupLayout(int S) {
  MockupLayout l;
  l.k = S / 1000.0;
  l.softRadius = std::max(3, static_cast<int>(26 * l.k));
  l.shadowRadius = std::max(3, static_cast<int>(22 * l.k));
  l.shadowDown = static_cast<int>(14 * l.k);
  l.shadowRight = l.shadowDown / 2;
  l.cardShadowRadius = std::max(3, S / 45);
  l.cardShadowDown = static_cast<int>(16 * l.k);
  return l;
}

Raster garmentMockup(const Raster& design, std::string_view kind, Color fabric, int S) {
  if (S <= 0) return Raster{};
  if (kind == "card") return printCard(design, S);
  // A kind that is neither "hoodie" nor "crewneck" is drawn as a tee, so an unknown name gives a
  // picture rather than an error.
  const GarmentShape shape =
      kind == "hoodie" ? hoodieShape(true) : kind == "crewneck" ? hoodieShape(false) : teeShape();
  const MockupLayout lay = mockupLayout(S);
  const double k = lay.k;
  const double L = lum(fabric.r, fabric.g, fabric.b) / 255;

  // Only the body and its blurs cover the whole square; the smaller parts are kept as the
  // windows they touch (the values are those of the full masks).
  const Mask body = rasterize(S, shape.body);
  const MaskWindow hole = fillOne(S, shape.opening);
  const Mask soft = blurMask(body, S, lay.softRadius);
  const Mask shadow = blurMask(body, S, lay.shadowRadius);
  std::vector<MaskWindow> bands;
  // bandWidths is read with the index of bands, so a shape needs a width for each band.
  for (size_t i = 0; i < shape.bands.size(); ++i) {
    bands.push_back(mask_internal::strokeWindow(S, shape.bands[i], shape.bandWidths[i]));
  }
  std::vector<MaskWindow> seams, strings;
  for (const Mpath& p : shape.seams) seams.push_back(mask_internal::strokeWindow(S, p, 2.2));
  for (const Mpath& p : shape.drawstrings) strings.push_back(mask_internal::strokeWindow(S, p, 9));
  MaskWindow pocketFill, pocketEdge;
  if (!shape.pocket.empty()) {
    pocketFill = fillOne(S, shape.pocket);
    Mpath edge = shape.pocket;
    // Repeats the first point to close the outline; otherwise the stroke would miss the pocket's
    // last side. Shapes without a pocket skip this, as front() needs at least one point.
    edge.pts.push_back(edge.pts.front());
    pocketEdge = mask_internal::strokeWindow(S, edge, 3);
  }

  // Light fabric (L above 0.8) gets a darker backdrop, so a white garment still stands out from
  // it.
  const double backdrop[3] = {L > 0.8 ? 208.0 : 236.0, L > 0.8 ? 211.0 : 234.0,
                              L > 0.8 ? 216.0 : 230.0};
  const double fab[3] = {static_cast<double>(fabric.r), static_cast<double>(fabric.g),
                         static_cast<double>(fabric.b)};
  const bool dark = L < 0.25;
  const bool hasOpening = !shape.opening.empty();

  Raster img = Raster::blank(S, S);
  for (int y = 0; y < S; ++y) {
    for (int x = 0; x < S; ++x) {
      const size_t at = index(x, y, S);
      // Back to the 1000-unit square, so folds and light fall on the same place of the garment at
      // every size. The grain further down uses real pixels instead.
      const double X = x / k, Y = y / k;
      const double vx = static_cast<double>(x) / S - 0.5, vy = static_cast<double>(y) / S - 0.45;
      const double V = 1 - 0.2 * (vx * vx + vy * vy);
      // Reads the shadow from up and to the left, which makes it fall down and to the right. The
      // clamp keeps the lookup inside the mask at the borders.
      const int shx = std::clamp(x - lay.shadowRight, 0, S - 1);
      const int shy = std::clamp(y - lay.shadowDown, 0, S - 1);
      const double sh = shadow[index(shx, shy, S)];
      double bg[3];
      for (int c = 0; c < 3; ++c) bg[c] = backdrop[c] * V * (1 - 0.3 * sh);

      uint8_t* px = img.at(x, y);
      px[3] = 255;
      const double H = body[at];
      if (H <= 0) {
        for (int c = 0; c < 3; ++c) px[c] = clamp8(bg[c]);
        continue;
      }

      const double F = 1 - 0.03 * std::abs(std::sin(1.7 * std::sin(Y / 143) + X / 61)) -
                       0.018 * std::sin(Y / 37 + X / 290);
      // soft is the blurred body, so it drops towards the outline and darkens the garment there: a
      // value of 0.25 gives 0.9, and 1 leaves the fabric unchanged.
      const double E = 0.8 + 0.2 * std::sqrt(static_cast<double>(soft[at]));
      const double ddx = X - 420, ddy = Y - 330;
      const double dist = std::sqrt(ddx * ddx + ddy * ddy);
      const double D = 1 + 0.06 * (1 - dist / 700);
      const double G = grain(x, y, 0.012);
      double Q = F * E * D * G;
      const double holeV = hole.at(x, y);
      if (holeV > 0) Q *= 1 - 0.3 * holeV;
      for (size_t i = 0; i < bands.size(); ++i) {
        const double b = bands[i].at(x, y);
        if (!(b > 0)) continue;
        double r = 1 - 0.035 * std::abs(std::sin(0.9 * X + 0.9 * Y));
        if (i == 0 && hasOpening) r *= 0.97;
        // Mixes by the band's coverage b, so its edge blends into the fabric; at b = 1 the result
        // is 0.95 · r · Q.
        Q = r * (0.95 * Q) * b + (1 - b) * Q;
      }
      const double seam = maxAt(seams, x, y);
      if (seam > 0) Q *= 1 - 0.1 * seam;
      const double pf = pocketFill.at(x, y), pe = pocketEdge.at(x, y);
      if (pf > 0) Q *= 1 - 0.035 * pf;
      if (pe > 0) Q *= 1 - 0.16 * pe;

      // Multiplying can't shade black, as 0 stays 0. Dark fabric therefore gets an added amount
      // that follows Q: Q = 1 adds 4.6 to each channel.
      const double lift = dark ? 46 * (Q - 0.9) : 0;
      double col[3];
      for (int c = 0; c < 3; ++c) col[c] = Q * fab[c] + lift;
      const double s = maxAt(strings, x, y);
      if (s > 0) {
        const double Q2 = 1.08 * Q;
        const double lift2 = dark ? 46 * (Q2 - 0.9) : 0;
        for (int c = 0; c < 3; ++c) col[c] = col[c] * (1 - s) + (Q2 * fab[c] + lift2) * s;
      }
      // H is the body's coverage, so pixels on the outline mix fabric and backdrop and the edge
      // stays smooth.
      for (int c = 0; c < 3; ++c) px[c] = clamp8(col[c] * H + bg[c] * (1 - H));
    }
  }
  printDesign(img, design, body, soft, k, L, shape.printBox, fabric);
  return img;
}

Raster garmentMockup(const PremulRaster& design, std::string_view kind, Color fabric, int S) {
  return garmentMockup(toNRGBA(design), kind, fabric, S);
}

// Expects body and soft to be masks of the target's size, since both are indexed with its width.
// box is in units of the 1000 square and k turns it into pixels.
void printDesign(Raster& target, const Raster& design, const Mask& body, const Mask& soft, double k,
                 double fabricLuma, const std::array<double, 4>& box, Color fabric) {
  if (design.empty() || target.empty()) return;
  const Raster t = trimTransparent(design);
  const int tw = t.width, th = t.height;
  const auto [left, top, right, bottom] = box;
  const double boxW = (right - left) * k, boxH = (bottom - top) * k;
  // The smaller ratio keeps the whole design inside the box, and small designs are enlarged. With
  // the card's box at k = 1 (540x620), a 60x60 design gets f = 9 and becomes 540x540.
  const double f = std::min(boxW / tw, boxH / th);
  const int w = std::max(1, static_cast<int>(tw * f));
  const int h = std::max(1, static_cast<int>(th * f));
  const PremulRaster p = resize(t, w, h);
  const int x0 = static_cast<int>((left + right) * 0.5 * k) - w / 2;
  // A quarter of the spare height goes above the print, so it sits high in the box. In the example
  // above 80 pixels are spare, and the print starts 20 below the box's top.
  const int y0 = static_cast<int>(top * k) + static_cast<int>((boxH - h) * 0.25);
  const double fabricLum = lum(fabric.r, fabric.g, fabric.b);
  const int S = target.width;

  for (int i = 0; i < h; ++i) {
    const int ty = y0 + i;
    if (ty < 0 || ty >= target.height) continue;
    for (int j = 0; j < w; ++j) {
      const int tx = x0 + j;
      if (tx < 0 || tx >= target.width) continue;
      const uint8_t* pp = p.at(j, i);
      const double a = pp[3] / 255.0;
      // Clear pixels have to be skipped, as the colour is divided by a further down to undo the
      // premultiplying.
      if (a == 0) continue;
      const size_t at = index(tx, ty, S);
      const double cov = body[at];
      uint8_t* base = target.at(tx, ty);
      // Carries the fabric's folds into the print by comparing the drawn pixel with the plain
      // colour; the + 1 avoids dividing by zero on black. On dark fabric that ratio swings too
      // much, so the next line uses the distance to the edge instead.
      double shade = std::clamp(lum(base[0], base[1], base[2]) / (fabricLum + 1), 0.8, 1.06);
      if (fabricLuma < 0.25) shade = 0.92 + 0.08 * std::sqrt(static_cast<double>(soft[at]));
      shade *= grain(tx, ty, 0.02);
      // Coverage cuts the print off at the garment's outline, and 0.97 lets a little fabric show
      // through even opaque ink.
      const double Hp = cov * a * 0.97;
      for (int c = 0; c < 3; ++c) {
        base[c] = clamp8(clamp8(pp[c] / a * shade) * Hp + base[c] * (1 - Hp));
      }
    }
  }
}

Raster trimTransparent(const Raster& img) {
  Raster copy = toNRGBA(img);
  if (copy.empty()) return copy;
  int xFirst = copy.width, xLast = -1, yFirst = copy.height, yLast = -1;
  for (int y = 0; y < copy.height; ++y) {
    for (int x = 0; x < copy.width; ++x) {
      // Alpha up to 16 doesn't count as ink, so faint specks don't widen the crop. A design
      // without stronger pixels is returned whole.
      if (copy.at(x, y)[3] > 16) {
        xFirst = std::min(xFirst, x);
        xLast = std::max(xLast, x);
        yFirst = std::min(yFirst, y);
        yLast = std::max(yLast, y);
      }
    }
  }
  if (xLast < 0) return copy;
  const int x0 = std::max(0, xFirst - 2), y0 = std::max(0, yFirst - 2);
  // Keeps two pixels around the ink; x1 and y1 are exclusive, hence + 3. Ink from 10 to 49 in a
  // 60-pixel row gives 8 to 52, which is 44 pixels.
  const int x1 = std::min(copy.width, xLast + 3), y1 = std::min(copy.height, yLast + 3);
  Raster out = Raster::blank(x1 - x0, y1 - y0);
  out.minX = x0;
  out.minY = y0;
  for (int y = y0; y < y1; ++y) {
    std::copy_n(copy.at(x0, y), static_cast<size_t>(x1 - x0) * 4, out.at(0, y - y0));
  }
  return out;
}

Raster trimTransparent(const PremulRaster& img) { return trimTransparent(toNRGBA(img)); }

Raster printCard(const Raster& design, int S) {
  if (S <= 0) return Raster{};
  const MockupLayout lay = mockupLayout(S);
  const Mpath rect{{{180, 140}, {820, 140}, {820, 860}, {180, 860}}};
  const Mask card = rasterize(S, rect);
  const Mask shadow = blurMask(card, S, lay.cardShadowRadius);
  const double paper[3] = {250, 249, 246};
  const double backdrop[3] = {226, 224, 220};

  Raster img = Raster::blank(S, S);
  for (int y = 0; y < S; ++y) {
    for (int x = 0; x < S; ++x) {
      const double vx = static_cast<double>(x) / S - 0.5, vy = static_cast<double>(y) / S - 0.45;
      const double V = 1 - 0.36 * (vx * vx + vy * vy);
      const double sh = shadow[index(x, std::clamp(y - lay.cardShadowDown, 0, S - 1), S)];
      const double c = card[index(x, y, S)];
      uint8_t* px = img.at(x, y);
      for (int ch = 0; ch < 3; ++ch) {
        double bg = backdrop[ch] * V * (1 - 0.32 * sh);
        px[ch] = clamp8(c > 0 ? bg * (1 - c) + paper[ch] * c : bg);
      }
      px[3] = 255;
    }
  }
  // The card mask also stands in for soft, which printDesign reads only when the luma is below
  // 0.25; 0.97 is well above that.
  printDesign(img, design, card, card, lay.k, 0.97, {230, 190, 770, 810},
              Color{250, 249, 246, 255});
  return img;
}

}  // namespace tavrin
