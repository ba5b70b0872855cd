// Image housekeeping run once by start-up, 30 s after the start, in this order. Each logs its own
// outcome and never fails.
#pragma once

namespace tavrin {

void fixOldMockups();
void cleanupImageFiles();
void imageAutoUpgrade();

}  // namespace tavrin
