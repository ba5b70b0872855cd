// The "state" event that jobs changing the model runtime send when they end. The state snapshot
// is not built yet: the call does nothing.
// Thread-safe.
#pragma once

namespace tavrin {

// Broadcasts "state" with a fresh state snapshot.
void broadcastState();

}  // namespace tavrin
