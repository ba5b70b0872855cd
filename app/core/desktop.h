// The desktop side of the program: its window, the presence watch, keep-awake and autostart,
// and the fatal-error message. Thread-safe.
#pragma once

#include <string_view>

#include "core/context.h"

namespace tavrin {

// Opens the user interface at http://127.0.0.1:<listenPort>/ in an app window.
void openWindow();

// The presence watch: ends the program when no user interface stays connected. Runs until `ctx`
// ends or it asks the program to quit. Only started when a window was opened.
void watchPresence(const Context& ctx);

// Starts the thread that holds or releases the keep-awake request. Program initialisation.
void startKeepAwakeThread();

// Every 30 s: keeps the PC awake while a mission runs on autopilot (unless switched off). Runs
// until `ctx` ends.
void keepAwakeLoop(const Context& ctx);

// Starts the task that keeps the sign-in autostart entry in line with the settings; returns at
// once.
void syncAutostart();

// Reports a fatal error: writes `text` and a newline to standard error and the text to the log.
void fatalBox(std::string_view text);

}  // namespace tavrin
