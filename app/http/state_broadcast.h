// The "state" event that jobs changing the model runtime send when they end. The state snapshot
// is built by a higher layer, which sets it here at program initialisation; until then the call
// does nothing.
// Thread-safe: the source is set once, before any job runs.
#pragma once

#include <functional>

#include "base/json.h"

namespace tavrin {

// Sets what builds the state snapshot (null: nothing is broadcast).
void setStateSource(std::function<Json()> build);

// Broadcasts "state" with a fresh state snapshot.
void broadcastState();

}  // namespace tavrin
