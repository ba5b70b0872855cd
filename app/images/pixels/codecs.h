// Picture files: PNG and JPEG read into straight-alpha rasters (the format from the first bytes,
// whatever the name says), and PNG written. Decoding is bounded: files over 256 MiB are refused
// unread, pictures over 16384 pixels a side or 64 megapixels are refused from their header before
// any pixel buffer exists, PNG chunks other than image data over 8 MiB and progressive JPEGs of
// more than 500 scans are errors. Gamma and colour-profile chunks are ignored: the pixel
// operations work on the stored values. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "images/pixels/raster.h"

namespace tavrin {

inline constexpr uint64_t kMaxImageFileBytes = uint64_t{256} << 20;

// The picture in the file at `path`. Anything but a regular file (a folder, a FIFO, a device) is
// an error without being opened for reading. Errors: the read error ("reading x: ..."), kTooLarge
// over the size cap, and those of decodeImageBytes.
[[nodiscard]] Result<Raster> decodeImage(const std::string& path);

// The picture in `bytes`: PNG of any colour type, bit depth and interlace (16-bit channels keep
// their high byte), or JPEG (baseline or progressive; gray, YCbCr, RGB, CMYK and YCCK). Errors
// (kInvalidArgument): "unknown image format" for anything else, "image too large (W×H)", and the
// decoder's reason ("png: ...", "jpeg: ..."); a JPEG that ends early is an error. More than
// kMaxImageFileBytes is refused unread (kTooLarge).
[[nodiscard]] Result<Raster> decodeImageBytes(std::string_view bytes);

// The raster as an 8-bit RGBA PNG file at zlib level 1. A premultiplied raster is written in
// straight alpha by toNRGBA's rule. Errors: "encoding png: ..." (an empty raster, out of memory).
[[nodiscard]] Result<std::string> encodePNG(const Raster& img);
[[nodiscard]] Result<std::string> encodePNG(const PremulRaster& img);

// Encodes the raster in memory, then writes it as `path` (mode 0644) in one atomic step: a
// temporary file beside it renamed over it, so a symbolic link at `path` is replaced, not written
// through, and a failed encode or write leaves neither a partial file nor a temporary one.
// Missing parent folders are made first (mode 0755); when that fails the write reports it.
[[nodiscard]] Result<void> savePNG(const std::string& path, const Raster& img);
[[nodiscard]] Result<void> savePNG(const std::string& path, const PremulRaster& img);

// How many pixel buffers the decoders have allocated in this process (tests check that a refused
// file made none).
uint64_t decodedPixelBuffersForTest();

}  // namespace tavrin
