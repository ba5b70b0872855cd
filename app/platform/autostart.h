// Start at sign-in: an XDG autostart entry `tavrin.desktop` in $XDG_CONFIG_HOME/autostart (default
// ~/.config/autostart) whose Exec= runs our executable, quoted per the desktop-entry rules, with
// `--background`. setAutostart writes or deletes it;
// autostartExecutable reads back which executable it starts.
// Thread-safe (plain file operations; the last writer wins).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// $XDG_CONFIG_HOME/autostart/tavrin.desktop; an unset, empty or relative XDG_CONFIG_HOME means
// ~/.config. Empty when no home folder is known either.
std::string autostartFile();

// The path of our own executable; empty when it cannot be found.
std::string ownExecutable();

// `arg` as one quoted argument of an Exec= value: in double quotes with ", `, $ and \ escaped, %
// doubled, then escaped as a desktop-file string value. Errors: kInvalidArgument for a control
// character (a newline would end the line and let the rest become keys of the entry).
[[nodiscard]] Result<std::string> quoteExecArg(std::string_view arg);

// The whole entry for `exePath` (errors as quoteExecArg, wrapped).
[[nodiscard]] Result<std::string> autostartEntry(std::string_view exePath);

// The program (first argument) of an Exec= value as written in the file, undoing both escaping
// layers. kInvalidArgument for an empty value or an unterminated quote.
[[nodiscard]] Result<std::string> execProgram(std::string_view execValue);

// On: writes the entry for ownExecutable() (only when its text changed); off: deletes it. Does
// nothing when our executable cannot be found. Errors: the refused path, or the file operation.
[[nodiscard]] Result<void> setAutostart(bool on);

// The executable our autostart entry starts; nullopt when there is no entry or its Exec= line
// cannot be read.
std::optional<std::string> autostartExecutable();

}  // namespace tavrin
