// Closing a folder to other accounts. Thread-safe (one system call on the path).
#pragma once

#include <string>

#include "base/error.h"

namespace tavrin {

// Takes the group's and others' permissions off the folder `dir` (the owner's stay as they are)
// when it is a folder this user owns that has any; a folder with the sticky bit (a shared one such as /tmp) is left as
// it is. What lies inside keeps its modes. Returns true when the mode changed. Errors: the stat or
// chmod failure ("<dir>: permission denied"); kInvalidArgument "<dir>: not a directory".
[[nodiscard]] Result<bool> makeDirOwnerOnly(const std::string& dir);

}  // namespace tavrin
