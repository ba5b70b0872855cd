// The desktop side of the program, tied to its state: the window at the listening port, the
// presence watch over the event hub, keep-awake for autopilot missions and the autostart entry
// following the settings. The pieces themselves live in platform/ (window, presence, keep_awake,
// autostart, os); this header also offers startKeepAwakeThread and fatalBox from there.
// Thread-safe.
#pragma once

#include "core/context.h"
#include "platform/keep_awake.h"
#include "platform/os.h"

namespace tavrin {

// Opens the user interface at http://127.0.0.1:<listenPort>/ in an app window (platform
// openWindow with the process-wide window flags).
void openWindow();

// The presence watch over the process-wide event hub and window flags: asks the program to quit
// when no user interface stays connected. Runs until `ctx` ends or it asked to quit. Only started
// when a window was opened.
void watchPresence(const Context& ctx);

// Every 30 s: keeps the PC awake while a mission runs on autopilot, unless the setting
// no_keep_awake is on. Runs until `ctx` ends.
void keepAwakeLoop(const Context& ctx);

// Starts the task that writes or deletes the sign-in autostart entry following the setting
// no_autostart, at once and every 10 minutes; returns at once.
void syncAutostart();

}  // namespace tavrin
