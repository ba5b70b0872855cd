#include "runtime/gate/image_swap.h"

#include "runtime/engine/engine_pace.h"
#include "runtime/gate/brain_gate.h"

namespace tavrin {

ImgEngine::SwapView ImgEngine::swapView() {
  std::lock_guard lock(mu_);
  return {swapped_, busy_, swapped_ && std::chrono::steady_clock::now() < heldUntil_};
}

bool ImgEngine::isSwapped() {
  std::lock_guard lock(mu_);
  return swapped_;
}

void ImgEngine::markSwapped() {
  const auto hold = enginePace().asideHold;
  std::lock_guard lock(mu_);
  swapped_ = true;
  heldUntil_ = std::chrono::steady_clock::now() + hold;
}

bool ImgEngine::installing() {
  std::lock_guard lock(mu_);
  return install_;
}

void ImgEngine::begin() {
  std::lock_guard lock(mu_);
  ++busy_;
  heldUntil_ = {};
}

void ImgEngine::end() {
  std::lock_guard lock(mu_);
  if (busy_ > 0) --busy_;
  heldUntil_ = {};
}

void ImgEngine::stop() {
  bool wasSwapped;
  {
    std::lock_guard lock(mu_);
    wasSwapped = swapped_;
    swapped_ = false;
    heldUntil_ = {};
  }
  // No image server process exists yet, so there is nothing to kill.
  if (wasSwapped) restartBrain();
}

ImgEngine& imageEngine() {
  static auto* e = new ImgEngine();
  return *e;
}

}  // namespace tavrin
