// The automatic brain upgrade, as far as the model choice, the model routes and the state need
// it: pinning the user's choice, the upgrade's snapshot, and stopping a run. The background
// upgrade itself is not built yet: no run is ever under way.
// Thread-safe.
#pragma once

#include <string>

#include "base/json.h"

namespace tavrin {

// Records a model the user chose: the setting brain_pinned becomes whether `id` differs from the
// recommendation for the cached hardware probe (choosing the recommended model unpins).
void pinBrainChoice(const std::string& id);

// Cancels a running upgrade and waits up to 10 s for it to end; nothing when none runs.
void cancelBrainUpgrade();

// True while an upgrade run is switching the model server over (model changes must wait).
bool brainSwitching();

// The state's brain_upgrade member and the "brainup" event's data: {note, running, stage,
// target}, plus pct while downloading.
Json brainUpgradeSnapshot();

}  // namespace tavrin
