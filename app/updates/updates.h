// Self-update: signed updates and news from the product's cloud service (the copies of the
// program on this PC are updates/copies.h's). Thread-safe.
#pragma once

#include "base/context.h"

namespace tavrin {

// The update loop: first check 90 s after start, then every 3 hours. Runs until `ctx` ends.
void updateLoop(const Context& ctx);

}  // namespace tavrin
