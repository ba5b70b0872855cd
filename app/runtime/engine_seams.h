// What start-up and shutdown call in the model runtime, until the runtime itself is built: the
// engine's stop, the model catalog lookup, the brain start with retries, the automatic upgrade and
// the edition prompts. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/catalog.h"

namespace tavrin {

// The one local model server.
class Engine {
 public:
  // Stops the model server, if one runs. Never fails.
  void stop();
};

// The one engine, created on first use and never freed.
Engine& engine();

// Brings the model server up, retrying on failure. Blocks its caller (start-up runs it in a task).
void startBrainWithRetry();

// One automatic model upgrade run.
void brainAutoUpgrade();

// Fills in the edition prompts. Program initialisation calls it once.
void fillEditionPrompts();

}  // namespace tavrin
