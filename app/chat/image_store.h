// The chat image store: images attached to user messages live as images/<newID><ext> in the data
// directory, and the message keeps only the file name. Thread-safe (each call writes its own new
// file or only reads).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// Decodes a "data:image/...;base64,..." URL and writes its bytes to images/<newID><ext> (mode
// 0644): ".jpg" when the header holds "jpeg" or "jpg", else ".webp" when it holds "webp", else
// ".png". Returns the file name. Errors: kInvalidArgument "not an image data URL" or "illegal
// base64 data"; the write error.
[[nodiscard]] Result<std::string> saveImage(std::string_view dataURL);

// The image file `name` (its base name only, so no other folder can be reached) as a data URL with
// the MIME type its extension gives; empty when the file cannot be read.
std::string imageDataURL(std::string_view name);

}  // namespace tavrin
