#include "agent/watchdog.h"

#include <mutex>

namespace tavrin {
namespace {

std::mutex& hookMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::function<void()>& hook() {  // guarded by hookMu()
  static auto* h = new std::function<void()>();
  return *h;
}

}  // namespace

void watchdogRestart() {
  std::function<void()> h;
  {
    std::lock_guard lock(hookMu());
    h = hook();
  }
  if (h) h();
}

void setWatchdogHookForTest(std::function<void()> h) {
  std::lock_guard lock(hookMu());
  hook() = std::move(h);
}

}  // namespace tavrin
