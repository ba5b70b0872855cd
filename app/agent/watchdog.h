// The crash watchdog's entry point: the model server died after it was ready. The restart policy
// is not built yet; for now the call is only recorded for tests.
// Thread-safe.
#pragma once

#include <functional>

namespace tavrin {

// Called by the engine's exit watcher when a ready server ended by itself. Returns at once.
void watchdogRestart();

// Tests: runs `hook` on every watchdogRestart call (null: none).
void setWatchdogHookForTest(std::function<void()> hook);

}  // namespace tavrin
