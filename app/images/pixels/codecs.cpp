#include "images/pixels/codecs.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <new>

#include "images/pixels/codecs_internal.h"
#include "platform/fs.h"

namespace tavrin {
namespace {

std::atomic<uint64_t> pixelBuffers{0};

uint8_t* allocPixels(void* self, uint32_t w, uint32_t h) {
  auto* img = static_cast<Raster*>(self);
  try {
    img->pix = PixelBytes(size_t{w} * h * 4);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  img->width = static_cast<int>(w);
  img->height = static_cast<int>(h);
  pixelBuffers.fetch_add(1, std::memory_order_relaxed);
  return img->pix.data();
}

bool isPNG(std::string_view b) { return b.starts_with("\x89PNG\r\n\x1a\n"); }
bool isJPEG(std::string_view b) { return b.starts_with("\xff\xd8\xff"); }

struct EncodeState {
  const uint8_t* pix;
  uint32_t width;
  bool premultiplied;
  uint8_t* row;  // one straight row when converting
  std::string* out;
};

const uint8_t* rowOf(void* self, uint32_t y) {
  auto* st = static_cast<EncodeState*>(self);
  const uint8_t* src = st->pix + size_t{y} * st->width * 4;
  if (!st->premultiplied) return src;
  unpremultiplyRow(src, st->row, st->width);
  return st->row;
}

bool appendBytes(void* self, const uint8_t* data, size_t n) {
  auto* st = static_cast<EncodeState*>(self);
  try {
    st->out->append(reinterpret_cast<const char*>(data), n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

template <typename R>
Result<std::string> encode(const R& img, bool premultiplied) {
  if (img.empty()) return fail(Error::invalid("encoding png: empty image"));
  std::string out;
  std::vector<uint8_t> row(premultiplied ? size_t(img.width) * 4 : 0);
  EncodeState st{img.pix.data(), static_cast<uint32_t>(img.width), premultiplied, row.data(), &out};
  codec_internal::PNGWriter writer{&st, rowOf, appendBytes};
  codec_internal::ShimError err{};
  if (!codec_internal::encodePNG(static_cast<uint32_t>(img.width),
                                 static_cast<uint32_t>(img.height), writer, &err)) {
    return fail(Error::internal(err.text));
  }
  return out;
}

template <typename R>
Result<void> save(const std::string& path, const R& img) {
  auto bytes = encodePNG(img);
  if (!bytes) return fail(bytes.error());
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && !fs::is_directory(parent, ec)) {
    // Each missing folder from the top down, so every new one gets 0755 whatever the umask.
    fs::path at;
    for (const auto& part : parent) {
      at /= part;
      if (fs::is_directory(at, ec)) continue;
      if (!fs::create_directory(at, ec)) break;
      fs::permissions(at, fs::perms(0755), ec);
    }
  }
  return writeFileAtomic(path, *bytes, 0644);
}

}  // namespace

Result<Raster> decodeImageBytes(std::string_view bytes) {
  if (bytes.size() > kMaxImageFileBytes) {
    return fail(ErrorCode::kTooLarge, fmt::format("image too large ({} bytes)", bytes.size()));
  }
  bool png = isPNG(bytes);
  if (!png && !isJPEG(bytes)) return fail(Error::invalid("unknown image format"));
  Raster img;
  codec_internal::PixelSink sink{&img, allocPixels};
  codec_internal::ShimError err{};
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  bool ok = png ? codec_internal::decodePNG(data, bytes.size(), sink, &err)
                : codec_internal::decodeJPEG(data, bytes.size(), sink, &err);
  if (!ok) return fail(Error::invalid(err.text));
  return img;
}

Result<Raster> decodeImage(const std::string& path) {
  auto bytes = readRegularFileSized(path, 0, kMaxImageFileBytes);
  if (!bytes) return fail(bytes.error());
  return decodeImageBytes(*bytes);
}

Result<std::string> encodePNG(const Raster& img) { return encode(img, false); }
Result<std::string> encodePNG(const PremulRaster& img) { return encode(img, true); }

Result<void> savePNG(const std::string& path, const Raster& img) { return save(path, img); }
Result<void> savePNG(const std::string& path, const PremulRaster& img) { return save(path, img); }

uint64_t decodedPixelBuffersForTest() { return pixelBuffers.load(std::memory_order_relaxed); }

}  // namespace tavrin
