// What the image area reaches in the folders above it, in one record the program sets whole at
// start-up (program/upcalls.h). A member left empty means "nothing": each says what then happens.
// Tests set the members they need and reset the record with {}.
// Thread-safe: each reader takes a copy of the record.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"

namespace tavrin {

// A change to a brand record: true to save it.
using BrandChange = std::function<bool(Json& brand)>;

struct ImageHooks {
  // The sites area's renderer, which rewrites a project's pages and its site.json from the
  // description. Empty: site.json stays as it is.
  std::function<void(const Json& site)> renderSite;
  // The launch area's brand record load-change-save call: runs `change` on the freshly read
  // brand.json of `folder` and saves it when `change` returns true. Empty: the mockup repair
  // writes brand.json itself, only when its bytes did not change since it read them.
  std::function<void(const std::string& folder, const BrandChange& change)> brandSave;
};

// Replaces the record.
void setImageHooks(ImageHooks hooks);
// A copy of the record in force.
ImageHooks imageHooks();

}  // namespace tavrin
