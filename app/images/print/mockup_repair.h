// The mockup repair, run once by start-up 30 s after the start, before the image engine's
// housekeeping (images/engine/housekeeping.h). It logs its own outcome and never fails.
#pragma once

#include <functional>
#include <string>

namespace tavrin {

// Shows the drawing instead of a mockup of it for the products of merch brands whose pictures
// came from the earlier design pipeline (a garment drawn inside a shirt), in brand.json and in
// the pages of the project's site.
void fixOldMockups();

// Tests: runs between the repair's read of a brand.json and its writing (null: nothing).
void setMockupRepairPauseForTest(std::function<void(const std::string& brandPath)> pause);

}  // namespace tavrin
