/*
 * Converts rasters between straight and premultiplied alpha and limits numbers to byte range. The
 * raster conversions give an empty raster for empty input; otherwise they carry over size and
 * pixels but not minX and minY, so a cut-out part loses its place. Both directions round down, so
 * a round trip can darken a colour slightly.
 */
#include "images/pixels/raster.h"

#include <algorithm>
#include <cmath>

namespace tavrin {

uint8_t clamp8(double v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v);
}

Raster toNRGBA(const Raster& src) {
  Raster out;
  if (src.empty()) return out;
  out.width = src.width;
  out.height = src.height;
  out.pix = src.pix;
  return out;
}

void unpremultiplyRow(const uint8_t* src, uint8_t* dst, size_t pixels) {
  for (size_t i = 0; i < pixels * 4; i += 4) {
    uint32_t a = src[i + 3];
    if (a == 255) {
      std::copy_n(src + i, 4, dst + i);
    } else if (a == 0) {
      std::fill_n(dst + i, 4, 0);
    } else {
      for (int c = 0; c < 3; ++c) {
        // Colour 64 at alpha 128 gives 32767, shifted to 127. A colour above its alpha would pass
        // 255, hence the limit below.
        uint32_t v = (src[i + c] * 65535u / a) >> 8;
        dst[i + c] = static_cast<uint8_t>(std::min<uint32_t>(v, 255));
      }
      dst[i + 3] = static_cast<uint8_t>(a);
    }
  }
}

Raster toNRGBA(const PremulRaster& src) {
  Raster out;
  if (src.empty()) return out;
  out.width = src.width;
  out.height = src.height;
  out.pix.resize(src.pix.size());
  unpremultiplyRow(src.pix.data(), out.pix.data(), src.pix.size() / 4);
  return out;
}

PremulRaster toPremultiplied(const Raster& src) {
  PremulRaster out;
  if (src.empty()) return out;
  out.width = src.width;
  out.height = src.height;
  out.pix.resize(src.pix.size());
  const uint8_t* s = src.pix.data();
  uint8_t* d = out.pix.data();
  for (size_t i = 0; i < src.pix.size(); i += 4) {
    uint32_t a = s[i + 3];
    // Colour 200 at alpha 128 becomes 100.
    for (int c = 0; c < 3; ++c) d[i + c] = static_cast<uint8_t>(s[i + c] * a / 255);
    d[i + 3] = static_cast<uint8_t>(a);
  }
  return out;
}

}  // namespace tavrin
