#include "runtime/engine_seams.h"

namespace tavrin {

// The model runtime is not built yet: no server runs, the catalog is empty.
void Engine::stop() {}

Engine& engine() {
  static auto* e = new Engine();
  return *e;
}

std::optional<ModelSpec> modelByID(std::string_view) { return std::nullopt; }
bool modelDownloaded(const ModelSpec&) { return false; }
void startBrainWithRetry() {}
void brainAutoUpgrade() {}
void fillEditionPrompts() {}

}  // namespace tavrin
