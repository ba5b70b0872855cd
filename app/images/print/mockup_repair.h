// The mockup repair, run once by start-up 30 s after the start, before the image engine's
// housekeeping (images/engine/housekeeping.h). It logs its own outcome and never fails.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"

namespace tavrin {

// Shows the drawing instead of a mockup of it for the products of merch brands whose pictures
// came from the earlier design pipeline (a garment drawn inside a shirt), in brand.json and in
// the pages of the project's site.
void fixOldMockups();

// The site renderer, which rewrites a project's pages and its site.json from the description
// (the program sets the sites area's renderer at start). Unset: site.json stays as it is.
void setRenderSiteHook(std::function<void(const Json& site)> hook);

// The brand record's load-change-save call: runs `change` on the freshly read brand.json of
// `folder` and saves it when `change` returns true; the program sets the launch area's brand
// editing at start. Unset: the repair writes brand.json itself, only when its bytes did not
// change since it read them.
using BrandChange = std::function<bool(Json& brand)>;
void setBrandSaveHook(std::function<void(const std::string& folder, const BrandChange& change)> hook);

// Tests: runs between the repair's read of a brand.json and its writing (null: nothing).
void setMockupRepairPauseForTest(std::function<void(const std::string& brandPath)> pause);

}  // namespace tavrin
