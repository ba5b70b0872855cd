// The data directory's log files: logs/tavrin.log for the program log and logs/crash.log for crash
// output. Called once each at start-up, after the data directory exists. Thread-safe.
#pragma once

namespace tavrin {

// Opens logs/tavrin.log in the data directory for appending (mode 0644 when created), emptying it
// first when it is larger than 8 MiB (8,388,608 bytes). A symbolic link or anything but a regular
// file there is never opened. When it cannot be opened, lines go to standard error.
void initLog();

// Opens logs/crash.log for appending (mode 0644 when created; a link or anything but a regular
// file is refused) and makes it the destination of
// crash output: fatal signals and uncaught exceptions write their text and a backtrace there (and
// to standard error). When it cannot be opened, crash output keeps its default destination.
void initCrashLog();

}  // namespace tavrin
