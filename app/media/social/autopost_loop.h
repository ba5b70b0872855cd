// The autopost loop: the media area's long-running posting task. It runs until `ctx` ends
// (start-up passes a context that never ends) and is started once.
#pragma once

#include "base/context.h"

namespace tavrin {

// The autopost loop: a pass (media/social/autopost.h) every 5 minutes or when kicked
// (autopostSoon, media/video/autopost_wake.h).
void autopostLoop(const Context& ctx);

}  // namespace tavrin
