// File-system calls that need the operating system: atomic whole-file writes, private folders and
// the home folder. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// Writes `data` to a unique temporary file beside `path` (created exclusively with `mode`), fsyncs
// it, then renames it over `path`. Two concurrent writers never share a temporary file. On failure
// the old file is left intact and the temporary file removed. Errors: kIO / kPermissionDenied with
// the failing step ("writing x: no space left on device").
[[nodiscard]] Result<void> writeFileAtomic(const std::string& path, std::string_view data,
                                           int mode = 0644);

// Creates `dir` and its parents; the last component, when created here, gets mode 0700 (an
// existing folder keeps its mode). Errors are ignored.
void makeDirPrivate(const std::string& dir);

// Succeeds when `dir` is a directory this process may list, enter and write; otherwise the reason
// ("/x: not a directory", "/x: permission denied").
[[nodiscard]] Result<void> checkDirUsable(const std::string& dir);

// $HOME, else the password database entry; empty when neither is known.
std::string platformHomeDir();

// "errno text" for an errno value, as an Error with a fitting code, prefixed by `context`.
Error errnoError(int err, std::string_view context);

// Reads the whole file as bytes (kNotFound / kIO on failure).
[[nodiscard]] Result<std::string> readFile(const std::string& path);

}  // namespace tavrin
