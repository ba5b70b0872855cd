#include "core/desktop.h"

#include "core/app.h"
#include "core/event_hub.h"
#include "core/settings.h"
#include "media/messaging.h"
#include "platform/autostart.h"
#include "platform/presence.h"
#include "platform/window.h"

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

}  // namespace tavrin
