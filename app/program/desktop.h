// The desktop side of the program, tied to its state: the window at the listening port, the
// presence watch over the event hub, keep-awake for autopilot missions and the autostart entry
// following the settings, and the fatal-error report. The OS pieces live in platform/ (window,
// sleep_inhibitor, autostart); the loops in program/ (window, presence, keep_awake).
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "platform/os.h"
#include "program/keep_awake.h"

namespace tavrin {

// Opens the user interface at http://127.0.0.1:<listenPort>/ in an app window (openWindow of
// program/window.h with the process-wide window flags).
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

// Starts a task that calls setAutostart(!noAutostart()) at once and then every `period` until `ctx`
// ends (the process-wide call runs for the whole run). Failures are logged once per distinct error.
void syncAutostart(std::function<bool()> noAutostart, const Context& ctx = Context::background(),
                   std::chrono::milliseconds period = std::chrono::minutes(10));

// Reports an error the program cannot go on from: writes `text` and a newline to standard error
// and, when the log file is open, the line to the log. Returns afterwards; the caller ends the
// program.
void fatalBox(std::string_view text);

}  // namespace tavrin
