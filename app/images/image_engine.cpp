#include "images/image_engine.h"

#include <chrono>

namespace tavrin {

using namespace std::chrono_literals;

void imageIdleLoop(const Context& ctx) {
  while (sleepFor(ctx, 15s)) {
  }
}

}  // namespace tavrin
