// The progress record of the setup run, shared with the model-server starts that install builds
// while setup or the brain gate runs them. Thread-safe (Progress locks itself).
#pragma once

#include "fetch/progress.h"

namespace tavrin {

// The process-wide record, created on first use and never freed.
Progress& setupProgress();

}  // namespace tavrin
