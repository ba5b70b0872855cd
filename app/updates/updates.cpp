#include "updates/updates.h"

#include <chrono>

namespace tavrin {

using namespace std::chrono_literals;

// Update checks are not built yet: the loop keeps its rhythm only.
void updateLoop(const Context& ctx) {
  if (!sleepFor(ctx, 90s)) return;
  while (sleepFor(ctx, 3h)) {
  }
}

}  // namespace tavrin
