// The media area's long-running background tasks. Each runs until `ctx` ends (start-up passes a
// context that never ends) and is started once.
#pragma once

#include "base/context.h"

namespace tavrin {

// The video job loop: every 20 s or when kicked.
void videoLoop(const Context& ctx);

// The autopost loop: every 5 minutes or when kicked.
void autopostLoop(const Context& ctx);

}  // namespace tavrin
