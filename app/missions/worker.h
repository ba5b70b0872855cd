// The missions' long-running background tasks. Each runs until `ctx` ends (start-up passes a
// context that never ends) and is started once.
#pragma once

#include "base/context.h"

namespace tavrin {

// Runs due mission steps; wakes at least every 20 s.
void missionWorker(const Context& ctx);

// Polls store sales at once and then every 5 minutes, and writes the weekly owner's letter.
void ceoLoop(const Context& ctx);

}  // namespace tavrin
