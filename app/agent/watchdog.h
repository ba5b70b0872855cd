// The crash watchdog's entry point: the model server died after it was ready. The program sets it
// as the engine's died hook. The restart policy is not built yet: the call does nothing.
// Thread-safe.
#pragma once

namespace tavrin {

// Called by the engine's exit watcher when a ready server ended by itself. Returns at once.
void watchdogRestart();

}  // namespace tavrin
