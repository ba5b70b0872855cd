// libpng behind a C-style interface: see codecs_internal.h for the no-destructor rule.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "images/pixels/codecs_internal.h"

namespace tavrin::codec_internal {
namespace {

struct ReadState {
  const uint8_t* data;
  size_t size;
  size_t pos;
  ShimError* err;
};

struct WriteState {
  PNGWriter out;
  ShimError* err;
};

// The message with its first letter lowered, as the program's error texts are.
void setText(ShimError* err, const char* prefix, const char* msg) {
  std::snprintf(err->text, sizeof err->text, "%s%s", prefix, msg != nullptr ? msg : "error");
  size_t at = std::strlen(prefix);
  if (err->text[at] >= 'A' && err->text[at] <= 'Z') err->text[at] = static_cast<char>(err->text[at] - 'A' + 'a');
}

void onReadError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<ReadState*>(png_get_error_ptr(png));
  setText(st->err, "png: ", msg);
  png_longjmp(png, 1);
}

void onWriteError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<WriteState*>(png_get_error_ptr(png));
  setText(st->err, "encoding png: ", msg);
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void readBytes(png_structp png, png_bytep out, size_t n) {
  auto* st = static_cast<ReadState*>(png_get_io_ptr(png));
  if (st->size - st->pos < n) png_error(png, "unexpected end of file");
  std::memcpy(out, st->data + st->pos, n);
  st->pos += n;
}

void writeBytes(png_structp png, png_bytep data, size_t n) {
  auto* st = static_cast<WriteState*>(png_get_io_ptr(png));
  if (!st->out.write(st->out.self, data, n)) png_error(png, "out of memory");
}

void flushNothing(png_structp) {}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void tooLarge(ShimError* err, uint32_t w, uint32_t h) {
  std::snprintf(err->text, sizeof err->text, "image too large (%u\u00d7%u)", w, h);
}

// Walks the chunk headers after the signature: a chunk other than image data over the chunk
// limit is refused unread (libpng would skip or allocate it), and a file whose chunks do not run
// whole to IEND is refused before its pixel buffer is made.
bool checkChunks(const uint8_t* data, size_t size, ShimError* err) {
  size_t at = 8;
  while (size - at >= 12) {
    uint32_t len = be32(data + at);
    if (len > kMaxPNGChunkBytes && std::memcmp(data + at + 4, "IDAT", 4) != 0) {
      setText(err, "png: ", "chunk too large");
      return false;
    }
    if (len > 0x7fffffffu || size - at - 12 < len) break;
    if (std::memcmp(data + at + 4, "IEND", 4) == 0) return true;
    at += 12 + size_t{len};
  }
  setText(err, "png: ", "unexpected end of file");
  return false;
}

// Ancillary chunks the pixels do not need: never inflated or stored (colour profiles, gamma and
// texts included: the transforms work on the stored values).
const png_byte kSkipped[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0"
    "tEXt\0tIME\0zTXt\0";

}  // namespace

bool decodePNG(const uint8_t* data, size_t size, PixelSink sink, ShimError* err) {
  // The header's size first, before libpng allocates anything for the file.
  if (size >= 24 && std::memcmp(data + 12, "IHDR", 4) == 0) {
    uint32_t w = be32(data + 16), h = be32(data + 20);
    if (w > kMaxSide || h > kMaxSide || uint64_t{w} * h > kMaxPixels) {
      tooLarge(err, w, h);
      return false;
    }
  }
  if (!checkChunks(data, size, err)) return false;
  ReadState st{data, size, 0, err};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, onReadError, onWarning);
  if (png == nullptr) {
    setText(err, "png: ", "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    setText(err, "png: ", "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_set_chunk_malloc_max(png, kMaxPNGChunkBytes);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped,
                              static_cast<int>((sizeof kSkipped - 1) / 5));
  png_set_read_fn(png, &st, readBytes);
  png_read_info(png, info);

  png_uint_32 w = 0, h = 0;
  int depth = 0, type = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
  if (w > kMaxSide || h > kMaxSide || uint64_t{w} * h > kMaxPixels) {
    tooLarge(err, w, h);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }

  // Everything to 8-bit straight RGBA; 16-bit channels keep their high byte.
  if (depth == 16) png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t{w} * 4) {
    setText(err, "png: ", "unexpected row layout");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }

  uint8_t* pixels = sink.alloc(sink.self, w, h);
  if (pixels == nullptr) {
    setText(err, "png: ", "out of memory");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, pixels + size_t{y} * w * 4, nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool encodePNG(uint32_t width, uint32_t height, PNGWriter out, ShimError* err) {
  WriteState st{out, err};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, onWriteError, onWarning);
  if (png == nullptr) {
    setText(err, "encoding png: ", "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    setText(err, "encoding png: ", "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &st, writeBytes, flushNothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  // One filter ("up") instead of trying all five per row: three times faster at level 1, and
  // within a few per cent of the adaptive choice's size on designs, print files and mockups.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, out.row(out.self, y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace tavrin::codec_internal
