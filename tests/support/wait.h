// waitUntil: how tests wait for something another thread or process does, instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavrin {

// Polls `pred` every 5 ms until it holds or `limit` passes; returns its last value. The default
// limit is generous for loaded machines: a passing test never waits it out.
inline bool waitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tavrin
