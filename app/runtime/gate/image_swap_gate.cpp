// The members of the image engine's record that work with the brain gate: the step-aside's hold
// (the gate's timings) and the stop that brings the model server back.

#include <chrono>
#include <memory>
#include <mutex>

#include "runtime/engine/engine_pace.h"
#include "runtime/gate/brain_gate.h"
#include "runtime/image_swap.h"

namespace tavrin {

void ImgEngine::markSwapped() {
  const auto hold = enginePace().asideHold;
  std::lock_guard lock(mu_);
  s_.swapped = true;
  s_.heldUntil = std::chrono::steady_clock::now() + hold;
}

void ImgEngine::stop() {
  std::shared_ptr<ChildProcess> child;
  bool wasSwapped;
  {
    std::lock_guard lock(mu_);
    child = std::move(s_.cmd);
    s_.cmd.reset();
    wasSwapped = s_.swapped;
    s_.swapped = false;
    s_.stale = false;
    s_.drawing.clear();
    s_.heldUntil = {};
  }
  if (child) child->kill();
  if (wasSwapped) restartBrain();
}

}  // namespace tavrin
