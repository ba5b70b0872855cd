// Single instance: one running program per data directory, found through the port file.
// Thread-safe.
#pragma once

#include "base/context.h"

namespace tavrin {

// Asks a running instance to take over (same or newer version) or makes an older one quit.
// True means another instance took over and this process is to end. Called at start-up unless
// headless.
bool existingInstance();

// True when the port file names a port on which another instance answers.
bool instanceRunning();

// The guard task: every 3 s, makes sure only one instance serves this data directory. Runs until
// `ctx` ends; start-up starts it in every mode.
void guardSingleInstance(const Context& ctx);

}  // namespace tavrin
