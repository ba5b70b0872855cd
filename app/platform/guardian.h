// The guardian: a small process forked first thing at start-up that outlives the program by a
// moment. The program tells it the process groups of its children (spawnProcess does so for every
// kill-with-parent child, from inside the child before it runs the program); when the program ends
// in any way (an orderly exit, kill -9, a crash), the guardian kills every group still registered
// and exits. Without it, a child's own children (a shell's background jobs, an MCP launcher's
// helpers) would survive a program that could not run its shutdown.
// Thread-safe after startGuardian returned.
#pragma once

#include "base/error.h"

namespace tavrin {

// Forks the guardian. It notices the program's end both by a parent-death signal and by the end of
// the connection between the two, sits in a process group of its own (so signals meant for the
// program's group or terminal do not end it early) and holds no other descriptor of ours.
// Errors: kIO when the socket pair or the fork fails; the program then runs unguarded.
// REQUIRES: called once, before any other thread starts (the child runs on after fork).
[[nodiscard]] Result<void> startGuardian();

// Whether a guardian runs for this process.
bool guardianRunning();

// Registers / unregisters the process group `pgid` with the guardian. Registering is
// async-signal-safe (a forked child registers its own group before exec). Both do nothing when no
// guardian runs.
void guardProcessGroup(int pgid);
void releaseProcessGroup(int pgid);

}  // namespace tavrin
