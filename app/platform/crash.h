// Crash output: handlers for fatal signals (SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE) that append
// the signal and a backtrace to a crash log and to standard error using only async-signal-safe
// calls, then re-raise the signal with its default action; and a terminate handler that records
// the text of an uncaught exception before aborting. Install once, early, from the main thread.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// Opens `path` for appending (created with mode 0644) and installs the handlers; each report starts
// with a line naming `program` (say "Tavrin 8.4.4"). Returns false and installs nothing when the
// file cannot be opened: crash output then keeps its default destination. A second call replaces
// the destination.
bool installCrashHandlers(const std::string& path, std::string_view program);

}  // namespace tavrin
