// Facts about the operating system for texts that name it, and the fatal-error report.
// Thread-safe.
#pragma once

#include <string_view>

namespace tavrin {

// The operating system's name for texts shown to the user or the model: "Linux".
std::string_view osName();

// Reports an error the program cannot go on from: writes `text` and a newline to standard error
// and, when the log file is open, the line to the log. Returns afterwards; the caller ends the
// program.
void fatalBox(std::string_view text);

}  // namespace tavrin
