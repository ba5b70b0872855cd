// The program log: one plain-text file logs/tavrin.log, one line per call, each prefixed with the
// local date and time ("2024/05/01 09:03:07 "). No levels: areas tag their lines ("[engine] ...").
// With TAVRIN_DEBUG set, each message is also echoed to standard error without the date.
// Thread-safe: every write is one whole line under the log mutex.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tavrin {

// Points the log at the file `path`, opened for appending (mode 0644 when created) after emptying
// it when it is larger than 8 MiB (8,388,608 bytes). When it cannot be opened, or `path` is empty,
// lines go to standard error. The data directory's log file is set up by store/log_files.h.
void setLogFile(const std::string& path);

// Writes one line: the date prefix, the message, and a newline unless the message ends in one.
// Never fails. Lines written before setLogFile go to standard error.
void logLine(std::string_view message);

// fmt-style formatting: logf("[engine] started on port {}", port).
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Whether lines go to the log file (false before setLogFile or when it could not be opened).
bool logIsFile();

}  // namespace tavrin
