// Self-improvement's background task.
#pragma once

#include "base/context.h"

namespace tavrin {

// Every 60 s: a self-reflection or self-test when the conditions allow. Runs until `ctx` ends;
// start-up starts it once.
void growthLoop(const Context& ctx);

}  // namespace tavrin
