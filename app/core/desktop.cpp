#include "core/desktop.h"

#include "core/app.h"
#include "core/settings.h"
#include "platform/autostart.h"
#include "platform/window.h"

namespace tavrin {

void openWindow() { openWindow(listenPort(), windowFlags()); }

// Waits for the event hub: until then no page is counted, so the watch would end every run.
void watchPresence(const Context&) {}

void keepAwakeLoop(const Context& ctx) {
  keepAwakeLoop(ctx, [] { return hasActiveAutopilot() && !getSettings().no_keep_awake; });
}

void syncAutostart() {
  syncAutostart([] { return getSettings().no_autostart; });
}

}  // namespace tavrin
