// The wake of the autopost loop (media/social/autopost_loop.h), beside the autopost settings
// (social_store.h): a finished video and a changed setting wake the loop without waiting for its
// next round. Thread-safe.
#pragma once

#include "base/channel.h"

namespace tavrin {

// The loop's kick channel (capacity 1).
Channel<bool>& autopostKick();

// Wakes the autopost loop without waiting (a kick already waiting absorbs this one).
void autopostSoon();

}  // namespace tavrin
