// The state snapshot: the one object from which the page learns about the PC, the model runtime
// and the settings (masked). GET /api/state answers it, and jobs that change much of it broadcast
// it as the "state" event (program initialisation makes it the source of broadcastState).
// Thread-safe: each member is read through its source's own lock or copy, one after another, so
// the snapshot is consistent per member, not across members.
#pragma once

#include "base/json.h"

namespace tavrin {

// The 23 members, keys in alphabetical order (data_dir is the absolute path): adapters,
// brain_upgrade, catalog, cloud, cloud_providers, data_dir, downloaded, editions, engine, fits,
// generation, hardware, knowledge, mcp, os, recommended, settings (maskSettings), setup, tune (the
// stored tuning result for the selected catalog model on this hardware, else null), tuning,
// turns (the chats answering now, from RuntimeHooks::runningTurns), variant_auto, version. The
// lists adapters, downloaded, mcp and turns are never null. Built afresh on every call from the
// cached hardware probe; never fails.
Json stateSnapshot();

}  // namespace tavrin
