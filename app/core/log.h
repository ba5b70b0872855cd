// The program log: one plain-text file logs/tavrin.log, one line per call, each prefixed with the
// local date and time ("2024/05/01 09:03:07 "). No levels: areas tag their lines ("[engine] ...").
// With TAVRIN_DEBUG set, each message is also echoed to standard error without the date.
// Thread-safe: every write is one whole line under the log mutex.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavrin {

// Opens logs/tavrin.log in the data directory for appending (mode 0644 when created), emptying it
// first when it is larger than 8 MiB (8,388,608 bytes). When it cannot be opened, lines go to
// standard error. Called once at start-up after the data directory exists.
void initLog();

// Opens logs/crash.log for appending (mode 0644 when created) and makes it the destination of
// crash output: fatal signals and uncaught exceptions write their text and a backtrace there (and
// to standard error). When it cannot be opened, crash output keeps its default destination.
void initCrashLog();

// Writes one line: the date prefix, the message, and a newline unless the message ends in one.
// Never fails. Lines written before initLog go to standard error.
void logLine(std::string_view message);

// fmt-style formatting: logf("[engine] started on port {}", port).
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Whether lines go to the log file (false before initLog or when it could not be opened).
bool logIsFile();

// Points the log at `path` (tests); an empty path goes back to standard error.
void setLogFileForTest(const std::string& path);

}  // namespace tavrin
