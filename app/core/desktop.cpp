#include "core/desktop.h"

#include <chrono>
#include <cstdio>

#include "core/log.h"

namespace tavrin {

using namespace std::chrono_literals;

// The window, keep-awake and autostart are not built yet: the program behaves as when headless.
void openWindow() {}
void watchPresence(const Context&) {}
void startKeepAwakeThread() {}

void keepAwakeLoop(const Context& ctx) {
  while (sleepFor(ctx, 30s)) {
  }
}

void syncAutostart() {}

void fatalBox(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  if (logIsFile()) logLine(text);
}

}  // namespace tavrin
