// Process signals and the process end. The quit signals (SIGINT, SIGTERM) are blocked in every
// thread and taken synchronously with sigwait by one waiter; SIGPIPE is ignored so a closed peer
// shows up as a write error. Call blockQuitSignals first thing in main, before any thread starts.
#pragma once

namespace tavrin {

// Blocks SIGINT and SIGTERM in the calling thread (threads started afterwards inherit the mask)
// and ignores SIGPIPE.
void blockQuitSignals();

// Waits until SIGINT or SIGTERM arrives and returns its number.
// REQUIRES: blockQuitSignals ran before any thread was started.
int waitQuitSignal();

// Ends the process at once with `code` after flushing standard output and error. Static
// destructors do not run, so threads still running cannot race them.
[[noreturn]] void exitNow(int code);

}  // namespace tavrin
