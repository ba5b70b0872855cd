#include "runtime/engine_seams.h"

namespace tavrin {

// The model server is not built yet: no server runs.
void Engine::stop() {}

Engine& engine() {
  static auto* e = new Engine();
  return *e;
}

void startBrainWithRetry() {}
void brainAutoUpgrade() {}
void fillEditionPrompts() {}

}  // namespace tavrin
