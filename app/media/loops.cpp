#include "media/loops.h"

#include <chrono>

namespace tavrin {

using namespace std::chrono_literals;

// Videos and posting are not built yet: each loop only keeps its rhythm.
void videoLoop(const Context& ctx) {
  while (sleepFor(ctx, 20s)) {
  }
}

void autopostLoop(const Context& ctx) {
  while (sleepFor(ctx, 5min)) {
  }
}

}  // namespace tavrin
