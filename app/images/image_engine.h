// The image engine's background work. The image server process and drawing are not built yet; the
// swap state it shares with the model server is in runtime/gate/image_swap.h.
// Thread-safe.
#pragma once

#include "base/context.h"

namespace tavrin {

// Every 15 s: stops an idle image server. Runs until `ctx` ends; start-up starts it once.
void imageIdleLoop(const Context& ctx);

}  // namespace tavrin
