#include "missions/worker.h"

#include <chrono>

namespace tavrin {

using namespace std::chrono_literals;

// Missions are not built yet: each loop only keeps its rhythm.
void missionWorker(const Context& ctx) {
  while (sleepFor(ctx, 20s)) {
  }
}

void ceoLoop(const Context& ctx) {
  while (sleepFor(ctx, 5min)) {
  }
}

}  // namespace tavrin
