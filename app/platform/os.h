// Facts about the operating system for texts that name it.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin {

// The operating system's name for texts shown to the user or the model: "Linux".
std::string_view osName();

// The shell the agent's commands run in, and its name for texts shown to the model or the user.
enum class Shell { kBash, kPowerShell };
Shell agentShell();
std::string_view shellName(Shell shell);

// Raises this process's soft limit on open files to its hard limit (children started later
// inherit it) and returns the soft limit in force afterwards: the old one when raising fails.
// An unlimited value reads as 1 << 20.
uint64_t raiseOpenFileLimit();
// The soft limit on open files in force now, read as raiseOpenFileLimit returns it.
uint64_t openFileLimit();

}  // namespace tavrin
