#include "program/window.h"

#include <fmt/format.h>

#include <thread>

#include "base/thread_start.h"
#include "platform/window.h"
#include "store/data_dir.h"

namespace tavrin {

WindowFlags& windowFlags() {
  static auto* flags = new WindowFlags();
  return *flags;
}

void openWindow(int port, WindowFlags& flags) {
  auto browser = launchWindow(fmt::format("http://127.0.0.1:{}/", port), pathIn({"window"}));
  if (!browser) {
    flags.windowFallback = true;
    return;
  }
  // Counted before the waiter starts, so a browser that exits at once still clears the flag. A
  // second window (the instance guard reopening it) keeps the flag up until both have exited.
  {
    std::lock_guard lock(flags.mu_);
    ++flags.browsersAlive_;
    flags.windowRunning = true;
  }
  startThread([&flags, child = std::move(browser)] {
    child->wait();
    std::lock_guard lock(flags.mu_);
    if (--flags.browsersAlive_ == 0) flags.windowRunning = false;
  }).detach();
}

}  // namespace tavrin
