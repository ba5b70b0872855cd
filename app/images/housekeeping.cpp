#include "images/housekeeping.h"

namespace tavrin {

// No image files or image engine exist yet: nothing to tidy or upgrade.
void fixOldMockups() {}
void cleanupImageFiles() {}
void imageAutoUpgrade() {}

}  // namespace tavrin
