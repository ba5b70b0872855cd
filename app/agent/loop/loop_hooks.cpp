/*
 * Keeps one process-wide set of hooks behind one mutex. Readers get a copy, so the loop calls a
 * hook outside the lock, while writers replace or edit the set under it.
 */
#include "agent/loop/loop_hooks.h"

#include <mutex>

namespace tavrin {
namespace {

std::mutex& hooksMu() {
  static std::mutex* const mu = new std::mutex();
  return *mu;
}

LoopHooks& hooks() {
  static LoopHooks* const h = new LoopHooks();
  return *h;
}

}  // namespace

LoopHooks loopHooks() {
  std::lock_guard lock(hooksMu());
  return hooks();
}

void setLoopHooks(LoopHooks h) {
  std::lock_guard lock(hooksMu());
  hooks() = std::move(h);
}

void updateLoopHooks(const std::function<void(LoopHooks&)>& change) {
  std::lock_guard lock(hooksMu());
  // `change` runs with the mutex held, so it must not call any of these three functions itself.
  change(hooks());
}

}  // namespace tavrin
