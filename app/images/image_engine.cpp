#include "images/image_engine.h"

#include <chrono>

namespace tavrin {

using namespace std::chrono_literals;

// The image server is not built yet: nothing runs, nothing is swapped.
bool ImgEngine::isSwapped() { return false; }
void ImgEngine::stop() {}

ImgEngine& imageEngine() {
  static auto* e = new ImgEngine();
  return *e;
}

void imageIdleLoop(const Context& ctx) {
  while (sleepFor(ctx, 15s)) {
  }
}

}  // namespace tavrin
