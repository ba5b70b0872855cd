/*
 * Tracks drawings in flight and the image server's process behind one mutex. begin and end bracket
 * a drawing; retire marks a running server stale, and whichever of retire or the last end finds
 * nothing drawing stops it. Decisions are made under the lock and acted on after it.
 */
#include "runtime/image_swap.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/clock.h"
#include "base/env_switches.h"

namespace tavrin {

ImgEngine::SwapView ImgEngine::swapView() {
  std::lock_guard lock(mu_);
  // begin and end reset heldUntil to a default time point, which means no hold, so `reserved` then
  // reads false.
  return {s_.swapped, s_.busy, s_.swapped && std::chrono::steady_clock::now() < s_.heldUntil};
}

bool ImgEngine::isSwapped() {
  std::lock_guard lock(mu_);
  return s_.swapped;
}

bool ImgEngine::installing() {
  std::lock_guard lock(mu_);
  return s_.install;
}

std::string ImgEngine::base() {
  if (std::string url = envSwitchText(EnvSwitch::kSDURL); !url.empty()) return url;
  std::lock_guard lock(mu_);
  return s_.cmd ? fmt::format("http://127.0.0.1:{}", s_.port) : "";
}

void ImgEngine::begin() {
  std::lock_guard lock(mu_);
  ++s_.busy;
  s_.lastUse = steadyNow();
  s_.heldUntil = {};
}

void ImgEngine::end() {
  bool stopStale;
  {
    std::lock_guard lock(mu_);
    if (s_.busy > 0) --s_.busy;
    s_.lastUse = steadyNow();
    s_.drawing.clear();
    s_.heldUntil = {};
    stopStale = s_.stale && s_.busy == 0 && s_.cmd;
  }
  if (stopStale) stop();
}

void ImgEngine::setDrawing(const std::string& line) {
  std::lock_guard lock(mu_);
  s_.drawing = line;
}

void ImgEngine::kill() {
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(mu_);
    // Moving the pointer out under the lock means a second kill finds none and does nothing.
    child = std::move(s_.cmd);
    s_.cmd.reset();
    s_.stale = false;
  }
  if (child) child->kill();
}

void ImgEngine::retire() {
  bool stopNow;
  {
    std::lock_guard lock(mu_);
    if (s_.cmd) s_.stale = true;
    s_.cleanup = true;
    stopNow = s_.cmd && s_.busy == 0;
  }
  if (stopNow) stop();
}

ImgEngine& imageEngine() {
  static auto* e = new ImgEngine();
  return *e;
}

}  // namespace tavrin
