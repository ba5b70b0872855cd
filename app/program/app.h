// The program's life cycle: program initialisation, the start-up sequence, the wait for a quit
// and the ordered shutdown. The process-wide values it sets (version, headless mode, the quit
// request, the listening port) are read through base/process_state.h and http/listen_port.h.
#pragma once

#include <string>

#include "base/process_state.h"
#include "http/listen_port.h"  // listenPort
#include "missions/mission.h"  // hasActiveAutopilot

namespace tavrin {

// Program initialisation, before the command line is read: settings defaults, the keep-awake
// thread, the edition prompts, the tool table and the mission post flusher.
// REQUIRES: the quit signals are blocked (platform/signals.h) and no thread was started yet.
void initProgram();

// Assembles the tool table from the core rows and the rows of the areas above the tools (part of
// initProgram).
void assembleProgramTools();

// Start-up, the wait for an interrupt, SIGTERM or requestQuit, and shutdown. Returns the exit
// status: 0 after shutdown or when another instance took over, 1 when no port could be opened,
// the server could not start on it or the data directory is unusable, 2 for a bad command line.
// Usage and errors go to standard error.
int runApp(int argc, char** argv);

}  // namespace tavrin
