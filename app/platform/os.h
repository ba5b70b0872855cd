// Facts about the operating system for texts that name it.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin {

// The operating system's name for texts shown to the user or the model: "Linux".
std::string_view osName();

// Raises this process's soft limit on open files to its hard limit (children started later
// inherit it) and returns the soft limit in force afterwards: the old one when raising fails.
// An unlimited value reads as 1 << 20.
uint64_t raiseOpenFileLimit();
// The soft limit on open files in force now, read as raiseOpenFileLimit returns it.
uint64_t openFileLimit();

}  // namespace tavrin
