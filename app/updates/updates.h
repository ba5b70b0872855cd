// Self-update: signed updates and news from the product's cloud service, and the upgrade of other
// copies of the program found on this PC. Thread-safe.
#pragma once

#include "base/context.h"

namespace tavrin {

// The update loop: first check 90 s after start, then every 3 hours. Runs until `ctx` ends.
void updateLoop(const Context& ctx);

// Upgrades every other copy of the program found on this PC and clears the side files.
void oneTavrin();

}  // namespace tavrin
