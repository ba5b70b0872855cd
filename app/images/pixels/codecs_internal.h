// The C-style shims around libpng and libjpeg. Both libraries report errors by longjmp, so the
// shim frames and every callback they call hold only plain C data: nothing with a destructor
// lives in a frame a jump can skip. Used by codecs.cpp only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::codec_internal {

inline constexpr uint32_t kMaxSide = 16384;
inline constexpr uint64_t kMaxPixels = uint64_t{64} << 20;
// Largest ancillary PNG chunk read into memory; larger ones are an error.
inline constexpr size_t kMaxPNGChunkBytes = size_t{8} << 20;
// Progressive JPEG scans accepted; a normal file has about ten.
inline constexpr int kMaxJPEGScans = 500;
// libjpeg's own memory limit (coefficient buffers of progressive files).
inline constexpr long kMaxJPEGMemory = 640L << 20;

// Where a decoder puts its pixels: called once, after every size check passed, with the final
// size; returns width * height * 4 bytes of straight RGBA, or null when they cannot be had. Must
// not throw.
struct PixelSink {
  void* self;
  uint8_t* (*alloc)(void* self, uint32_t width, uint32_t height);
};

// An error text filled in by a failing shim.
struct ShimError {
  char text[256];
};

// Each returns true on success; on failure `err` holds the reason.
bool decodePNG(const uint8_t* data, size_t size, PixelSink sink, ShimError* err);
bool decodeJPEG(const uint8_t* data, size_t size, PixelSink sink, ShimError* err);

// Row source and byte sink of the encoder. `row` returns the straight RGBA bytes of row y and
// must not throw; `write` appends bytes and returns false when it cannot.
struct PNGWriter {
  void* self;
  const uint8_t* (*row)(void* self, uint32_t y);
  bool (*write)(void* self, const uint8_t* data, size_t n);
};

// 8-bit RGBA, zlib level 1.
bool encodePNG(uint32_t width, uint32_t height, PNGWriter out, ShimError* err);

}  // namespace tavrin::codec_internal
