// The prompt-prefix cache's entry points used by the engine and the brain gate. The cache itself
// is not built yet: both calls do nothing.
// Thread-safe.
#pragma once

#include "base/context.h"

namespace tavrin {

// Builds the saved prompt prefix for the current settings. Started as a background task after
// every successful model-server start.
void prewarm();

// Notes that a request is about to use the server's slot 0 (the gate calls it for each brainUse).
void noteSlotUse(const Context& ctx);

// The context key of the slot owner: a turn's context carries its chat id (std::string) here.
const void* slotOwnerKey();

}  // namespace tavrin
