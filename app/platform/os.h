// Facts about the operating system for texts that name it, and the fatal-error report.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin {

// The operating system's name for texts shown to the user or the model: "Linux".
std::string_view osName();

// Reports an error the program cannot go on from: writes `text` and a newline to standard error
// and, when the log file is open, the line to the log. Returns afterwards; the caller ends the
// program.
void fatalBox(std::string_view text);

// Raises this process's soft limit on open files to its hard limit (children started later
// inherit it) and returns the soft limit in force afterwards: the old one when raising fails.
// An unlimited value reads as 1 << 20.
uint64_t raiseOpenFileLimit();
// The soft limit on open files in force now, read as raiseOpenFileLimit returns it.
uint64_t openFileLimit();

}  // namespace tavrin
