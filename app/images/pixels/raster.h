// The folder images/pixels/ holds pictures as pixels, with no model and no server: rasters (here),
// the fabric colour table (colors.h), whole-picture operations (pixel_ops.h) and reading and
// writing PNG and JPEG files (codecs.h, over the libpng and libjpeg shims).
//
// In-memory pictures: 8-bit RGBA rasters in two kinds that are distinct types, straight alpha
// (decoded files, background removal, mockups, PNG files) and premultiplied alpha (what resizing
// and print placement return), so a premultiplied result cannot reach code that expects straight
// alpha without a conversion. Also the colour record, `clamp8` and the conversions between the
// kinds. Plain values and pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace tavrin {

// Pixel memory comes zeroed from calloc (fresh pages cost no writes) and growing a buffer
// leaves the new bytes as they came: a blank raster is not written twice. Every raster function
// writes each byte it does not take from calloc.
template <typename T>
struct ZeroedAllocator {
  using value_type = T;
  ZeroedAllocator() = default;
  template <typename U>
  ZeroedAllocator(const ZeroedAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
  template <typename U>
  bool operator==(const ZeroedAllocator<U>&) const {
    return true;
  }
};

using PixelBytes = std::vector<uint8_t, ZeroedAllocator<uint8_t>>;

enum class AlphaKind { kStraight, kPremultiplied };

// Pixels with four 8-bit channels (red, green, blue, alpha), rows top to bottom, no padding. The
// bounding rectangle runs from (minX, minY) to (minX + width, minY + height), exclusive; most
// rasters have their origin at (0, 0), a cut-out part of another keeps the part's place.
template <AlphaKind K>
struct BasicRaster {
  int minX = 0;
  int minY = 0;
  int width = 0;
  int height = 0;
  PixelBytes pix;  // width * height * 4 bytes

  // A fully transparent raster of w × h with its origin at (0, 0); empty when either is <= 0.
  static BasicRaster blank(int w, int h) {
    BasicRaster r;
    if (w <= 0 || h <= 0) return r;
    r.width = w;
    r.height = h;
    r.pix.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);  // zero from calloc
    return r;
  }

  bool empty() const { return width <= 0 || height <= 0; }
  // The first byte of pixel (x, y) counted from the raster's own top left (not its origin).
  // REQUIRES: 0 <= x < width, 0 <= y < height.
  uint8_t* at(int x, int y) {
    return pix.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 4;
  }
  const uint8_t* at(int x, int y) const {
    return pix.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 4;
  }
};

using Raster = BasicRaster<AlphaKind::kStraight>;
using PremulRaster = BasicRaster<AlphaKind::kPremultiplied>;

// One straight-alpha pixel.
struct Color {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 0;
  bool operator==(const Color&) const = default;
};

// `v` limited to 0..255, then cut to a whole number (fraction dropped). NaN gives 0.
uint8_t clamp8(double v);

// A straight-alpha copy with its origin at (0, 0); every pixel converted and copied. From a
// premultiplied raster each colour channel c of a pixel with alpha a becomes c · 65535 / a
// (whole-number division) shifted right by 8 bits; alpha 255 keeps the colour as it is, and
// alpha 0 gives (0, 0, 0, 0). PNG writing uses the same rule.
Raster toNRGBA(const Raster& src);
Raster toNRGBA(const PremulRaster& src);

// Converts `pixels` premultiplied pixels at `src` to straight ones at `dst` by toNRGBA's rule.
void unpremultiplyRow(const uint8_t* src, uint8_t* dst, size_t pixels);

// A premultiplied copy with its origin at (0, 0): each colour channel c becomes
// c · alpha / 255, rounded down.
PremulRaster toPremultiplied(const Raster& src);

}  // namespace tavrin
