#include "sites/shares.h"

namespace tavrin {

// Sharing is not built yet: there is nothing to stop.
void stopAllShares() {}

}  // namespace tavrin
