// The video job loop: the media area's long-running video task. It runs until `ctx` ends (start-up
// passes a context that never ends) and is started once.
#pragma once

#include "base/context.h"

namespace tavrin {

// The video job loop: first puts jobs an ended run left "voicing" back in the queue, then runs a
// pass (media/video/video_pipeline.h) when kicked or after 20 s without a kick.
void videoLoop(const Context& ctx);

}  // namespace tavrin
