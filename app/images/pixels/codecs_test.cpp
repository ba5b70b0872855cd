#include "images/pixels/codecs.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fifo.h"
#include "tests/support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// ---- PNG fixtures, written with libpng --------------------------------------------------------

struct PngFixture {
  int width = 0;
  int height = 0;
  int colorType = PNG_COLOR_TYPE_RGBA;
  int depth = 8;
  bool interlace = false;
  std::vector<uint8_t> rows;  // packed rows as the file stores them
  std::vector<png_color> palette;
  std::vector<png_byte> paletteAlpha;
  bool hasKey = false;
  png_color_16 key{};
};

void appendPng(png_structp png, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

// C-style, as libpng's error jumps want; fixtures never fail.
void writePngInto(const PngFixture* fixture, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return;
  }
  png_set_write_fn(png, out, appendPng, nullptr);
  png_set_IHDR(png, info, fixture->width, fixture->height, fixture->depth, fixture->colorType,
               fixture->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!fixture->palette.empty()) {
    png_set_PLTE(png, info, fixture->palette.data(), static_cast<int>(fixture->palette.size()));
  }
  if (!fixture->paletteAlpha.empty()) {
    png_set_tRNS(png, info, fixture->paletteAlpha.data(), static_cast<int>(fixture->paletteAlpha.size()),
                 nullptr);
  }
  if (fixture->hasKey) png_set_tRNS(png, info, nullptr, 0, &fixture->key);
  png_write_info(png, info);
  int passes = png_set_interlace_handling(png);
  size_t rowBytes = fixture->rows.size() / fixture->height;
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < fixture->height; ++y) {
      png_write_row(png, fixture->rows.data() + rowBytes * y);
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
}

std::string writePng(const PngFixture& fixture) {
  std::string out;
  writePngInto(&fixture, &out);
  return out;
}

// Rows of `channels` samples of `depth` bits each, MSB first, big-endian for 16 bits.
std::vector<uint8_t> packRows(int w, int h, int channels, int depth,
                              const std::function<uint32_t(int x, int y, int c)>& sample) {
  size_t rowBytes = (static_cast<size_t>(w) * channels * depth + 7) / 8;
  std::vector<uint8_t> rows(rowBytes * h, 0);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = rows.data() + rowBytes * y;
    size_t bit = 0;
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c, bit += depth) {
        uint32_t v = sample(x, y, c);
        if (depth == 16) {
          row[bit / 8] = static_cast<uint8_t>(v >> 8);
          row[bit / 8 + 1] = static_cast<uint8_t>(v);
        } else if (depth == 8) {
          row[bit / 8] = static_cast<uint8_t>(v);
        } else {
          row[bit / 8] |= static_cast<uint8_t>(v << (8 - depth - bit % 8));
        }
      }
    }
  }
  return rows;
}

using Rgba = std::array<uint8_t, 4>;

// The colour picture: 12 colours, some half or fully transparent, in a diagonal pattern.
constexpr Rgba kColours[12] = {
    {{255, 0, 0, 255}},   {{0, 255, 0, 255}},    {{0, 0, 255, 255}},     {{255, 255, 0, 128}},
    {{0, 255, 255, 0}},   {{255, 0, 255, 64}},   {{12, 34, 56, 255}},    {{200, 100, 50, 1}},
    {{128, 128, 128, 255}}, {{255, 255, 255, 200}}, {{0, 0, 0, 255}},   {{90, 180, 45, 17}},
};
constexpr int kW = 7, kH = 5;
int colourAt(int x, int y) { return (x + 2 * y) % 12; }

struct PngCase {
  std::string name;
  PngFixture fixture;
  std::function<Rgba(int x, int y)> want;
};

std::vector<PngCase> pngCases() {
  std::vector<PngCase> cases;
  auto add = [&](std::string name, PngFixture fixture, std::function<Rgba(int, int)> want) {
    fixture.width = kW;
    fixture.height = kH;
    for (bool interlace : {false, true}) {
      fixture.interlace = interlace;
      cases.push_back({name + (interlace ? ", Adam7" : ""), fixture, want});
    }
  };
  auto colour = [](int x, int y) { return kColours[colourAt(x, y)]; };
  auto opaque = [](int x, int y) {
    Rgba c = kColours[colourAt(x, y)];
    c[3] = 255;
    return c;
  };
  std::vector<png_color> palette;
  std::vector<png_byte> alphas;
  for (const auto& c : kColours) {
    palette.push_back({c[0], c[1], c[2]});
    alphas.push_back(c[3]);
  }

  PngFixture s;
  s.colorType = PNG_COLOR_TYPE_RGBA;
  s.rows = packRows(kW, kH, 4, 8, [](int x, int y, int c) { return kColours[colourAt(x, y)][c]; });
  add("RGBA 8", s, colour);
  // 16-bit samples keep their high byte (a low byte of 200 would round up).
  s.depth = 16;
  s.rows = packRows(kW, kH, 4, 16,
                    [](int x, int y, int c) { return kColours[colourAt(x, y)][c] * 256u + 200; });
  add("RGBA 16", s, colour);
  for (int depth : {8, 4}) {
    PngFixture p;
    p.colorType = PNG_COLOR_TYPE_PALETTE;
    p.depth = depth;
    p.palette = palette;
    p.paletteAlpha = alphas;
    p.rows = packRows(kW, kH, 1, depth, [](int x, int y, int) { return colourAt(x, y); });
    add("palette " + std::to_string(depth) + " with tRNS", p, colour);
    p.paletteAlpha.clear();
    add("palette " + std::to_string(depth), p, opaque);
  }
  PngFixture rgb;
  rgb.colorType = PNG_COLOR_TYPE_RGB;
  rgb.rows = packRows(kW, kH, 3, 8, [](int x, int y, int c) { return kColours[colourAt(x, y)][c]; });
  add("RGB 8", rgb, opaque);
  rgb.hasKey = true;
  rgb.key.red = 255, rgb.key.green = 0, rgb.key.blue = 0;  // colour 0 is transparent
  add("RGB 8 with a colour key", rgb, [&](int x, int y) {
    Rgba c = opaque(x, y);
    if (colourAt(x, y) == 0) c[3] = 0;
    return c;
  });
  rgb.hasKey = false;
  rgb.depth = 16;
  rgb.rows = packRows(kW, kH, 3, 16,
                      [](int x, int y, int c) { return kColours[colourAt(x, y)][c] * 256u + 255; });
  add("RGB 16", rgb, opaque);

  // Gray at every depth: sample s of d bits is shown as s · 255 / (2^d − 1).
  for (int depth : {1, 2, 4, 8, 16}) {
    PngFixture g;
    g.colorType = PNG_COLOR_TYPE_GRAY;
    g.depth = depth;
    uint32_t levels = depth >= 8 ? 256 : 1u << depth;
    auto level = [levels](int x, int y) { return static_cast<uint32_t>(x * 37 + y * 11) % levels; };
    uint32_t scale = depth >= 8 ? 1 : 255 / (levels - 1);
    g.rows = packRows(kW, kH, 1, depth, [&](int x, int y, int) {
      return depth == 16 ? level(x, y) * 256 + 99 : level(x, y);
    });
    auto want = [=](int x, int y) {
      auto v = static_cast<uint8_t>(level(x, y) * scale);
      return Rgba{{v, v, v, 255}};
    };
    add("gray " + std::to_string(depth), g, want);
    if (depth == 8) {
      g.hasKey = true;
      g.key.gray = static_cast<png_uint_16>(level(0, 0));
      add("gray 8 with a key", g, [=](int x, int y) {
        Rgba c = want(x, y);
        if (level(x, y) == level(0, 0)) c[3] = 0;
        return c;
      });
    }
  }
  for (int depth : {8, 16}) {
    PngFixture ga;
    ga.colorType = PNG_COLOR_TYPE_GRAY_ALPHA;
    ga.depth = depth;
    ga.rows = packRows(kW, kH, 2, depth, [=](int x, int y, int c) {
      uint32_t v = c == 0 ? static_cast<uint32_t>(x * 30 + y) : static_cast<uint32_t>(y * 60);
      return depth == 16 ? v * 256 + 128 : v;
    });
    add("gray + alpha " + std::to_string(depth), ga, [](int x, int y) {
      auto v = static_cast<uint8_t>(x * 30 + y);
      return Rgba{{v, v, v, static_cast<uint8_t>(y * 60)}};
    });
  }
  return cases;
}

// ---- JPEG fixtures, written with libjpeg -------------------------------------------------------

struct JpegFixture {
  int width = 16;
  int height = 16;
  J_COLOR_SPACE input = JCS_RGB;
  int components = 3;
  J_COLOR_SPACE stored = JCS_UNKNOWN;  // JCS_UNKNOWN: libjpeg's default for the input
  bool progressive = false;
  std::vector<uint8_t> pixels;
};

std::string writeJpeg(const JpegFixture& fixture) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = fixture.width;
  cinfo.image_height = fixture.height;
  cinfo.input_components = fixture.components;
  cinfo.in_color_space = fixture.input;
  jpeg_set_defaults(&cinfo);
  if (fixture.stored != JCS_UNKNOWN) jpeg_set_colorspace(&cinfo, fixture.stored);
  jpeg_set_quality(&cinfo, 100, TRUE);
  if (fixture.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(fixture.pixels.data()) +
                   size_t{cinfo.next_scanline} * fixture.width * fixture.components;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buf), size);
  free(buf);
  return out;
}

JpegFixture flatJpeg(std::initializer_list<uint8_t> px, J_COLOR_SPACE input) {
  JpegFixture s;
  s.input = input;
  s.components = static_cast<int>(px.size());
  for (int i = 0; i < s.width * s.height; ++i) s.pixels.insert(s.pixels.end(), px);
  return s;
}

// ---- Byte surgery for the bad files ------------------------------------------------------------

void putBe32(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v >> 24);
  b[at + 1] = static_cast<char>(v >> 16);
  b[at + 2] = static_cast<char>(v >> 8);
  b[at + 3] = static_cast<char>(v);
}

std::string chunk(std::string_view type, std::string_view data) {
  std::string c(4, '\0');
  putBe32(c, 0, static_cast<uint32_t>(data.size()));
  c.append(type).append(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  std::string tail(4, '\0');
  putBe32(tail, 0, static_cast<uint32_t>(crc));
  return c + tail;
}

// The start of a chunk declaring 100 MB of data, as a bomb's first bytes are.
std::string bigChunkHeader(std::string_view type) {
  std::string c(4, '\0');
  putBe32(c, 0, 100u << 20);
  return c.append(type).append("p\0\0", 3);
}

std::string smallPng() {
  PngFixture s;
  s.width = 2;
  s.height = 2;
  s.rows = packRows(2, 2, 4, 8, [](int, int, int c) { return c == 3 ? 255u : 80u; });
  return writePng(s);
}

// The PNG with its IHDR's width and height replaced (CRC kept right unless `breakCrc`).
std::string withSize(std::string png, uint32_t w, uint32_t h, bool breakCrc = false) {
  putBe32(png, 16, w);
  putBe32(png, 20, h);
  std::string ihdr = chunk("IHDR", std::string_view(png).substr(16, 13));
  png.replace(8, ihdr.size(), ihdr);
  if (breakCrc) png[29] = static_cast<char>(png[29] ^ 0x55);
  return png;
}

// The PNG with `extra` inserted right after IHDR.
std::string withChunkAfterHeader(std::string png, const std::string& extra) {
  return png.insert(33, extra);
}

// The JPEG with the size in its frame header replaced.
std::string withJpegSize(std::string jpeg, uint16_t w, uint16_t h) {
  for (size_t i = 2; i + 8 < jpeg.size(); ++i) {
    auto m = static_cast<uint8_t>(jpeg[i + 1]);
    if (static_cast<uint8_t>(jpeg[i]) == 0xff && (m == 0xc0 || m == 0xc2)) {
      jpeg[i + 5] = static_cast<char>(h >> 8), jpeg[i + 6] = static_cast<char>(h);
      jpeg[i + 7] = static_cast<char>(w >> 8), jpeg[i + 8] = static_cast<char>(w);
      break;
    }
  }
  return jpeg;
}

// A progressive JPEG whose first scan is repeated `times` times before the end marker.
std::string withRepeatedScan(const std::string& jpeg, int times) {
  size_t sos = jpeg.find("\xff\xda");
  size_t next = sos + 2 + (static_cast<uint8_t>(jpeg[sos + 2]) << 8 | static_cast<uint8_t>(jpeg[sos + 3]));
  // The scan's data runs to the next marker that is not a stuffed byte or a restart code.
  for (; next + 1 < jpeg.size(); ++next) {
    auto a = static_cast<uint8_t>(jpeg[next]), b = static_cast<uint8_t>(jpeg[next + 1]);
    if (a == 0xff && b != 0 && !(b >= 0xd0 && b <= 0xd7)) break;
  }
  std::string scan = jpeg.substr(sos, next - sos);
  std::string out = jpeg.substr(0, jpeg.size() - 2);
  for (int i = 0; i < times; ++i) out += scan;
  return out + "\xff\xd9";
}

std::string noisyPng(int w, int h) {
  PngFixture s;
  s.width = w;
  s.height = h;
  s.rows = packRows(w, h, 4, 8, [](int x, int y, int c) {
    return static_cast<uint32_t>((x * 7919 + y * 104729 + c * 31) * 2654435761u >> 24);
  });
  return writePng(s);
}

std::string noisyJpeg(bool progressive) {
  JpegFixture s;
  s.width = 64;
  s.height = 64;
  s.progressive = progressive;
  for (int i = 0; i < 64 * 64 * 3; ++i) {
    s.pixels.push_back(static_cast<uint8_t>((i * 2654435761u) >> 24));
  }
  return writeJpeg(s);
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// ---- Tests -------------------------------------------------------------------------------------

TEST(Codecs, EveryPngKindDecodesToTheSameRGBA) {
  for (const auto& c : pngCases()) {
    SCOPED_TRACE(c.name);
    auto img = decodeImageBytes(writePng(c.fixture));
    ASSERT_TRUE(img) << img.error().message();
    ASSERT_EQ(img->width, kW);
    ASSERT_EQ(img->height, kH);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const uint8_t* p = img->at(x, y);
        Rgba want = c.want(x, y);
        ASSERT_EQ((Rgba{{p[0], p[1], p[2], p[3]}}), want) << "at " << x << "," << y;
      }
    }
  }
}

TEST(Codecs, JpegKindsDecode) {
  struct Case {
    const char* name;
    JpegFixture fixture;
    Rgba want;
  };
  JpegFixture progressive = flatJpeg({200, 100, 50}, JCS_RGB);
  progressive.progressive = true;
  // Adobe's CMYK files store the inks inverted: (55, 155, 205, 0) as (200, 100, 50, 255).
  JpegFixture cmyk = flatJpeg({200, 100, 50, 255}, JCS_CMYK);
  JpegFixture ycck = cmyk;
  ycck.stored = JCS_YCCK;
  const Case cases[] = {
      {"gray", flatJpeg({120}, JCS_GRAYSCALE), {{120, 120, 120, 255}}},
      {"YCbCr baseline", flatJpeg({200, 100, 50}, JCS_RGB), {{200, 100, 50, 255}}},
      {"YCbCr progressive", progressive, {{200, 100, 50, 255}}},
      {"CMYK", cmyk, {{200, 100, 50, 255}}},
      {"YCCK", ycck, {{200, 100, 50, 255}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decodeImageBytes(writeJpeg(c.fixture));
    ASSERT_TRUE(img) << img.error().message();
    ASSERT_EQ(img->width, 16);
    ASSERT_EQ(img->height, 16);
    const uint8_t* p = img->at(7, 9);
    for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(p[ch], c.want[ch], 3) << ch;
  }
}

TEST(Codecs, TheFormatComesFromTheBytesNotTheName) {
  TempDir dir;
  writeAll(dir.file("photo.png"), writeJpeg(flatJpeg({120}, JCS_GRAYSCALE)));
  writeAll(dir.file("design.jpg"), smallPng());
  auto a = decodeImage(dir.file("photo.png"));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->width, 16);
  auto b = decodeImage(dir.file("design.jpg"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->width, 2);
}

TEST(Codecs, BadInputsFailFastWithoutAPixelBuffer) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<std::string()> plant;  // returns the path to decode
    std::string error;                   // a part of the expected error text
  };
  auto file = [&](std::string name, std::string bytes) {
    return [&dir, name, bytes] {
      writeAll(dir.file(name), bytes);
      return dir.file(name);
    };
  };
  const std::string png = smallPng();
  const std::string cutPng = noisyPng(64, 64);
  const std::string jpeg = noisyJpeg(false);
  const std::string progressive = noisyJpeg(true);
  std::vector<Case> cases = {
      {"a folder", [&] { fs::create_directory(dir.file("folder")); return dir.file("folder"); },
       "not a regular file"},
      {"a FIFO", [&] { makeFifo(dir.file("fifo")); return dir.file("fifo"); },
       "not a regular file"},
      {"/dev/zero", [] { return std::string("/dev/zero"); }, "not a regular file"},
      {"a missing file", [&] { return dir.file("missing.png"); }, "reading"},
      {"an empty file", file("empty", ""), "unknown image format"},
      {"7 bytes", file("seven", png.substr(0, 7)), "unknown image format"},
      {"GIF", file("gif", "GIF89a\x01\x00\x01\x00\x80\x00\x00"), "unknown image format"},
      {"WebP", file("webp", std::string("RIFF\x1a\0\0\0WEBPVP8 ", 16)), "unknown image format"},
      {"BMP", file("bmp", std::string("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0", 14)),
       "unknown image format"},
      {"SVG", file("svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), "unknown image format"},
      {"a PNG cut inside IDAT", file("cut.png", cutPng.substr(0, cutPng.size() / 2)),
       "png: unexpected end of file"},
      {"a PNG cut before IEND", file("noend.png", png.substr(0, png.size() - 12)),
       "png: unexpected end of file"},
      {"a bad IHDR CRC", file("crc.png", withSize(png, 2, 2, true)), "png: "},
      {"an IHDR of 0 × 10", file("zero.png", withSize(png, 0, 10)), "png: "},
      {"a JPEG cut in half", file("cut.jpg", jpeg.substr(0, jpeg.size() / 2)),
       "jpeg: premature end"},
      {"a progressive JPEG cut in half",
       file("cutp.jpg", progressive.substr(0, progressive.size() / 2)), "jpeg: premature end"},
      {"a PNG of 50000 × 50000", file("big.png", withSize(png, 50000, 50000)),
       "image too large (50000\u00d750000)"},
      {"a PNG over 64 megapixels", file("mp.png", withSize(png, 16384, 4097)),
       "image too large (16384\u00d74097)"},
      {"a JPEG of 65000 × 65000", file("big.jpg", withJpegSize(jpeg, 65000, 65000)),
       "image too large (65000\u00d765000)"},
      // Refused from its length: the 100 MB that follow are never read into a chunk buffer.
      {"a 100 MB iCCP chunk", file("iccp.png", withChunkAfterHeader(png, bigChunkHeader("iCCP"))),
       "png: chunk too large"},
      {"a 100 MB zTXt chunk", file("ztxt.png", withChunkAfterHeader(png, bigChunkHeader("zTXt"))),
       "png: chunk too large"},
      {"a progressive JPEG of 3000 scans",
       file("scans.jpg", withRepeatedScan(writeJpeg([] {
                                            JpegFixture s = flatJpeg({9, 9, 9}, JCS_RGB);
                                            s.progressive = true;
                                            return s;
                                          }()),
                                          3000)),
       "jpeg: too many scans"},
      {"a file over 256 MiB",
       [&] {
         writeAll(dir.file("huge.png"), png);
         fs::resize_file(dir.file("huge.png"), kMaxImageFileBytes + 1);
         return dir.file("huge.png");
       },
       "outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.plant();
    uint64_t buffers = decodedPixelBuffersForTest();
    auto start = std::chrono::steady_clock::now();
    auto img = decodeImage(path);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(img);
    EXPECT_NE(img.error().message().find(c.error), std::string::npos) << img.error().message();
    EXPECT_EQ(decodedPixelBuffersForTest(), buffers);
    EXPECT_LT(took, std::chrono::seconds(1));
    releaseFifoReader(dir.file("fifo"));
  }
}

TEST(Codecs, TextAndProfileChunksAreNeverInflated) {
  // A zTXt chunk that would inflate to 100 MB: skipped unread, the picture decodes.
  std::string zeros(100 << 20, '\0');
  uLongf packedSize = compressBound(zeros.size());
  std::string packed(packedSize, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                      reinterpret_cast<const Bytef*>(zeros.data()), zeros.size(), 9),
            Z_OK);
  packed.resize(packedSize);
  std::string png =
      withChunkAfterHeader(smallPng(), chunk("zTXt", std::string("Comment\0\0", 9) + packed));
  auto start = std::chrono::steady_clock::now();
  auto img = decodeImageBytes(png);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(img->at(1, 1)[0], 80);
}

TEST(Codecs, SavePNGRoundTripsAndWritesTheFastestLevel) {
  TempDir dir;
  Raster img = Raster::blank(33, 9);
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = static_cast<uint8_t>(i * 37);
  const std::string path = dir.file("a/b/out.png");
  ASSERT_TRUE(savePNG(path, img));
  EXPECT_EQ(fs::status(dir.file("a")).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dir.file("a/b")).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644));
  auto back = decodeImage(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->pix, img.pix);

  // 8-bit RGBA, and the zlib stream's header says deflate at the fastest level.
  std::string bytes = readAll(path);
  EXPECT_EQ(bytes[24], 8);
  EXPECT_EQ(bytes[25], 6);
  size_t idat = bytes.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  EXPECT_EQ(static_cast<uint8_t>(bytes[idat + 4]) & 0x0f, 8);
  EXPECT_EQ(static_cast<uint8_t>(bytes[idat + 5]) >> 6, 0);
}

TEST(Codecs, SavePNGWritesPremultipliedPixelsStraight) {
  TempDir dir;
  PremulRaster img = PremulRaster::blank(3, 1);
  const uint8_t px[] = {100, 50, 25, 128, 7, 7, 7, 0, 10, 20, 30, 255};
  std::copy(std::begin(px), std::end(px), img.pix.begin());
  ASSERT_TRUE(savePNG(dir.file("p.png"), img));
  auto back = decodeImage(dir.file("p.png"));
  ASSERT_TRUE(back) << back.error().message();
  const PixelBytes want = {199, 99, 49, 128, 0, 0, 0, 0, 10, 20, 30, 255};
  EXPECT_EQ(back->pix, want);
}

TEST(Codecs, SavePNGReplacesALinkAndLeavesNothingOnFailure) {
  TempDir dir;
  Raster img = Raster::blank(2, 2);
  // A link planted at the output name is replaced, never written through.
  writeAll(dir.file("outside.txt"), "keep");
  fs::create_symlink(dir.file("outside.txt"), dir.file("link.png"));
  ASSERT_TRUE(savePNG(dir.file("link.png"), img));
  EXPECT_EQ(readAll(dir.file("outside.txt")), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file("link.png"))));

  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  auto before = listing();
  // An encode error (an empty picture) writes nothing.
  auto empty = savePNG(dir.file("empty.png"), Raster{});
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message().find("encoding png"), std::string::npos);
  // A write error (the folder is a file) leaves no temporary file.
  auto blocked = savePNG(dir.file("outside.txt/x.png"), img);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace tavrin
