// Image engine housekeeping, run once by start-up 30 s after the start (after the mockup repair,
// images/print/mockup_repair.h), in this order. Each logs its own outcome and never fails.
#pragma once

namespace tavrin {

void cleanupImageFiles();
void imageAutoUpgrade();

}  // namespace tavrin
