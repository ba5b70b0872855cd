// Opening a folder, file or link with the desktop's default handler (`xdg-open`), and the detached
// process start it uses (also for starting a new copy of the program). Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavrin {

// Starts `xdg-open` with `path` as its one argument and returns at once, ignoring every error. The
// child runs in its own session with standard input and output on /dev/null; it is reaped when it
// ends, so no zombie stays behind. A path starting with "-" is passed as "./-..." so it can never
// be read as an option.
void openPath(const std::string& path);

// Starts `argv[0]` (looked up on PATH) with `argv` as in openPath, in the folder `dir` (empty:
// ours), and returns its process id; a background thread waits for it to end. Errors:
// kInvalidArgument for an empty argv, kNotFound / kIO when it cannot be started.
[[nodiscard]] Result<int> spawnDetached(const std::vector<std::string>& argv,
                                        const std::string& dir = "");

// Starts the executable `argv[0]` (a path) with the arguments that follow, in its own folder, as
// spawnDetached: in a session of its own, not killed with us, with no descriptor of ours beyond
// 0-2, so it outlives our exit. Errors (an empty argv included) are ignored.
void launchDetached(const std::vector<std::string>& argv);

}  // namespace tavrin
