/*
 * Ties the general window, presence, keep-awake and autostart code to the program's live state.
 * The callbacks handed over read the settings, missions and event hub anew on each call, so a
 * changed setting takes effect without a restart.
 */
#include "program/desktop.h"

#include <cstdio>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/thread_start.h"
#include "http/event_hub.h"
#include "media/phone/messaging.h"
#include "platform/autostart.h"
#include "program/app.h"
#include "program/presence.h"
#include "program/window.h"
#include "store/settings.h"

namespace tavrin {

void openWindow() { openWindow(listenPort(), windowFlags()); }

void watchPresence(const Context& ctx) {
  PresenceHooks hooks{
      .clientCount = [] { return static_cast<int>(eventHub().clientCount()); },
      .lastClientLeft = [] { return eventHub().presence().lastLeft; },
      .hasActiveAutopilot = [] { return hasActiveAutopilot(); },
      .noBackground = [] { return getSettings().no_background; },
      .requestQuit = [] { requestQuit(); },
      .notify = [](const std::string& text) { notifyAsync(text); },
  };
  watchPresence(ctx, hooks, windowFlags());
}

void keepAwakeLoop(const Context& ctx) {
  keepAwakeLoop(ctx, [] { return hasActiveAutopilot() && !getSettings().no_keep_awake; });
}

void syncAutostart() {
  syncAutostart([] { return getSettings().no_autostart; });
}

void syncAutostart(std::function<bool()> noAutostart, const Context& ctx,
                   std::chrono::milliseconds period) {
  // The thread is detached and outlives this call, so it owns its callback, context and period;
  // whatever the callback refers to must live as long as the task.
  startThread([noAutostart = std::move(noAutostart), ctx, period] {
    std::string lastError;
    do {
      auto r = setAutostart(!noAutostart());
      std::string err = r ? "" : r.error().message();
      if (!err.empty() && err != lastError) logf("[autostart] {}", err);
      // A good pass stores an empty string, so an error that returns after a success is logged
      // again.
      lastError = err;
    } while (sleepFor(ctx, period));
  }).detach();
}

void fatalBox(std::string_view text) {
  // Written by length, since a string_view need not end in a null.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  // Before the log is open its lines go to standard error, which already has the text.
  if (logIsFile()) logLine(text);
}

}  // namespace tavrin
