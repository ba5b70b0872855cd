// Crash output: handlers for fatal signals (SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE) that append
// the signal and a backtrace to a crash log and to standard error using only async-signal-safe
// calls, then re-raise the signal with its default action; and a terminate handler that records
// the text of an uncaught exception before aborting. Install once, early, from the main thread.
// The first crashing thread writes the report; another crashing meanwhile waits for it to finish.
// A stack overflow is reported only on a thread that has an alternate signal stack: the installing
// thread, and every thread that called giveThreadCrashStack (the thread-start hook).
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// Gives the calling thread an alternate signal stack (kept until the thread ends), so the crash
// report is written even when the thread's own stack is used up. A thread that has one of fitting
// size already keeps it. Does nothing when no memory can be had. Safe to call from any thread,
// before or after installCrashHandlers, and more than once.
void giveThreadCrashStack();

// Opens `path` for appending (created with mode 0644) and installs the handlers; each report starts
// with a line naming `program` (say "Tavrin 8.4.4") and ends with "=== end of report ===". The
// calling thread gets an alternate signal stack. A symbolic link or anything but a regular file at
// `path` is refused. Returns false and installs nothing when the file cannot be opened: crash
// output then keeps its default destination. A second call replaces the destination.
bool installCrashHandlers(const std::string& path, std::string_view program);

}  // namespace tavrin
