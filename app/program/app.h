// The program's life cycle: program initialisation, the start-up sequence, the wait for a quit
// and the ordered shutdown. The process-wide values it sets (version, headless mode, the quit
// request, the listening port) are read through base/process_state.h and http/listen_port.h.
#pragma once

#include <string>

#include "base/process_state.h"
#include "http/listen_port.h"  // listenPort
#include "missions/mission.h"  // hasActiveAutopilot
#include "program/upcalls.h"

namespace tavrin {

// Program initialisation, before the command line is read: settings defaults, the keep-awake
// thread, the tool table and the mission post flusher.
// REQUIRES: the quit signals are blocked (platform/signals.h) and no thread was started yet.
void initProgram();

// The upcall records of the lower folders as the program fills them: every member set.
Upcalls programUpcalls();

// Assembles the tool table from the core rows and the rows of the areas above the tools (part of
// initProgram).
void assembleProgramTools();

// Start-up, the wait for an interrupt, SIGTERM or requestQuit, and shutdown. One process serves a
// data directory: start-up takes an advisory lock on a file in it and keeps it until the process
// ends. Returns the exit status: 0 after shutdown, or when another instance took over or already
// serves the data directory (same or newer version; a message says so); 1 when no port could be
// opened, the server could not start on it, the data directory is unusable, or another process
// holds its lock; 2 for a bad command line. Usage and errors go to standard error.
int runApp(int argc, char** argv);

}  // namespace tavrin
