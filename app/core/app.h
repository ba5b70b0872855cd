// The program's life cycle: program initialisation, the start-up sequence, the wait for a quit
// and the ordered shutdown. Also the few process-wide values other areas read (version, the real
// listening port, headless mode) and the quit request.
// Thread-safe: listenPort and headlessMode are written once, before any task that reads them
// starts; requestQuit may be called from any thread.
#pragma once

#include <string>

#include "core/listen_port.h"  // listenPort

namespace tavrin {

// The program's version, "8.4.4".
const std::string& appVersion();


// True when no window is opened: the headless flag, or a background start that goes on.
bool headlessMode();

// Asks the main thread to shut down. The first call does it; later calls do nothing.
void requestQuit();

// Whether requestQuit has been called (or a quit signal arrived).
bool quitRequested();

// True when at least one mission runs on autopilot with the status "running" or "planning".
bool hasActiveAutopilot();

// Program initialisation, before the command line is read: settings defaults, the keep-awake
// thread, the edition prompts, the tool table and the mission post flusher.
// REQUIRES: the quit signals are blocked (platform/signals.h) and no thread was started yet.
void initProgram();

// Start-up, the wait for an interrupt, SIGTERM or requestQuit, and shutdown. Returns the exit
// status: 0 after shutdown or when another instance took over, 1 when no port could be opened,
// the server could not start on it or the data directory is unusable, 2 for a bad command line. Usage and errors go to standard error.
int runApp(int argc, char** argv);

}  // namespace tavrin
