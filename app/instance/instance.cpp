#include "instance/instance.h"

#include <chrono>

namespace tavrin {

using namespace std::chrono_literals;

// The hand-over protocol is not built yet: no other instance is ever found.
bool existingInstance() { return false; }
bool instanceRunning() { return false; }

void guardSingleInstance(const Context& ctx) {
  while (sleepFor(ctx, 3s)) {
  }
}

}  // namespace tavrin
