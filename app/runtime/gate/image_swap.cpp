#include "runtime/gate/image_swap.h"

#include "runtime/gate/brain_gate.h"

namespace tavrin {

ImgEngine::SwapView ImgEngine::swapView() {
  std::lock_guard lock(mu_);
  return {swapped_, busy_};
}

bool ImgEngine::isSwapped() {
  std::lock_guard lock(mu_);
  return swapped_;
}

void ImgEngine::markSwapped() {
  std::lock_guard lock(mu_);
  swapped_ = true;
}

bool ImgEngine::installing() {
  std::lock_guard lock(mu_);
  return install_;
}

void ImgEngine::begin() {
  std::lock_guard lock(mu_);
  ++busy_;
}

void ImgEngine::end() {
  std::lock_guard lock(mu_);
  if (busy_ > 0) --busy_;
}

void ImgEngine::stop() {
  bool wasSwapped;
  {
    std::lock_guard lock(mu_);
    wasSwapped = swapped_;
    swapped_ = false;
  }
  // No image server process exists yet, so there is nothing to kill.
  if (wasSwapped) restartBrain();
}

ImgEngine& imageEngine() {
  static auto* e = new ImgEngine();
  return *e;
}

}  // namespace tavrin
