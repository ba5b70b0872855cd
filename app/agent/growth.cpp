#include "agent/growth.h"

#include <chrono>

namespace tavrin {

using namespace std::chrono_literals;

// Self-improvement is not built yet: the loop only keeps its rhythm.
void growthLoop(const Context& ctx) {
  while (sleepFor(ctx, 60s)) {
  }
}

}  // namespace tavrin
