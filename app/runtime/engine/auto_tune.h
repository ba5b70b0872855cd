// Automatic tuning, as far as the model-server start needs it: the key under which a tuning result
// is stored in the setting `tuned`, whether a run is under way, and the call after each successful
// start, and the run the tune route starts. The tuning run itself is not built yet
// (maybeAutoTune and runAutoTune do nothing).
// Thread-safe.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "runtime/catalog/catalog.h"
#include "runtime/hardware/hardware.h"

namespace tavrin {

// "v2|<model id>|<cpu>|<physical cores>|<logical cores>|<RAM GB>GB|<gpus>", RAM GB being the
// memory in MB / 1024 rounded half away from zero, and gpus "<name>/<vram_mb / 512>" per adapter
// in probe order, joined with ",".
std::string tuneKey(const ModelSpec& model, const Hardware& hw);

// True while a tuning run is under way (the snapshot's `tuning`).
bool tuningActive();

// One tuning run of the current model; fails with "tuning already running" while one is under
// way.
[[nodiscard]] Result<void> runAutoTune(const Context& ctx);

// Called after every successful start with the tuning key; may begin a tuning run.
void maybeAutoTune(const std::string& key);

}  // namespace tavrin
