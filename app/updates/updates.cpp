#include "updates/updates.h"

#include <chrono>

namespace tavrin {

using namespace std::chrono_literals;

// Update checks and copy upgrades are not built yet: the loop keeps its rhythm only.
void updateLoop(const Context& ctx) {
  if (!sleepFor(ctx, 90s)) return;
  while (sleepFor(ctx, 3h)) {
  }
}

void oneTavrin() {}

}  // namespace tavrin
