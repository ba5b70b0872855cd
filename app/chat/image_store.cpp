/*
 * Stores images sent as data URLs under fresh names in the images folder, and turns a stored file
 * back into a data URL. The extension chosen when saving is the only record of the image type, and
 * reading derives the MIME type from it.
 */
#include "chat/image_store.h"

#include <filesystem>

#include "base/base64.h"
#include "base/ids.h"
#include "base/text.h"
#include "store/data_dir.h"

namespace tavrin {

Result<std::string> saveImage(std::string_view dataURL) {
  size_t comma = dataURL.find(',');
  if (!dataURL.starts_with("data:image/") || comma == std::string_view::npos) {
    return fail(Error::invalid("not an image data URL"));
  }
  // Only the part before the comma is searched, since base64 data could contain "jpg" or "webp" by
  // chance.
  std::string_view header = dataURL.substr(0, comma);
  std::string ext = ".png";
  if (header.find("jpeg") != std::string_view::npos ||
      header.find("jpg") != std::string_view::npos) {
    ext = ".jpg";
  } else if (header.find("webp") != std::string_view::npos) {
    ext = ".webp";
  }
  auto bytes = base64Decode(dataURL.substr(comma + 1));
  if (!bytes) return fail(bytes.error());
  std::string dir = pathIn({"images"});
  // Taking the error code keeps create_directories from throwing; its result is not looked at, and
  // the write below reports its own failure.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string name = newID() + ext;
  if (auto w = writeFileAtomic(dir + "/" + name, *bytes, 0644); !w) return fail(w.error());
  return name;
}

std::string imageDataURL(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto path = childPath(pathIn({"images"}), name);
  if (!path) return "";
  auto bytes = readFile(*path);
  if (!bytes) return "";
  std::string lower = lowerASCII(name);
  std::string mime = "image/png";
  if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) {
    mime = "image/jpeg";
  } else if (lower.ends_with(".webp")) {
    mime = "image/webp";
  }
  return "data:" + mime + ";base64," + base64Encode(*bytes);
}

}  // namespace tavrin
