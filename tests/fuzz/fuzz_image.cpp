// Decoding picture bytes (PNG, JPEG or anything else): a picture either decodes within the size
// limits with a buffer that fits it, or is an error. A small decoded picture also goes through
// background removal and resizing, and comes back unchanged from a PNG round trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "images/pixels/codecs.h"
#include "images/pixels/pixel_ops.h"
#include "tests/fuzz/fuzz_input.h"

using tavrin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  auto img = tavrin::decodeImageBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!img) return 0;
  const size_t w = static_cast<size_t>(img->width), h = static_cast<size_t>(img->height);
  require(w > 0 && h > 0 && w <= 16384 && h <= 16384 && w * h <= (size_t{64} << 20),
          "the picture is within the size limits");
  require(img->pix.size() == w * h * 4, "the buffer fits the picture");
  if (w * h > 4096) return 0;
  tavrin::Raster cut = tavrin::removeBackground(*img, 42);
  require(cut.width == img->width && cut.height == img->height, "background removal keeps the size");
  require(tavrin::resize(*img, 7, 5).pix.size() == 7 * 5 * 4, "resizing gives the asked size");
  auto png = tavrin::encodePNG(*img);
  require(png.has_value(), "a decoded picture encodes");
  auto back = tavrin::decodeImageBytes(*png);
  require(back && back->pix == img->pix, "the PNG round trip keeps every pixel");
  return 0;
}
