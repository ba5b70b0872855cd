// Closing a folder to other accounts, and telling whether another account can change one.
// Thread-safe (a system call or two on the path).
#pragma once

#include <string>

#include "base/error.h"

namespace tavrin {

// Takes the group's and others' permissions off the folder `dir` (the owner's stay as they are)
// when it is a folder this user owns that has any; a folder with the sticky bit (a shared one such as /tmp) is left as
// it is. What lies inside keeps its modes. Returns true when the mode changed. Errors: the stat or
// chmod failure ("<dir>: permission denied"); kInvalidArgument "<dir>: not a directory".
[[nodiscard]] Result<bool> makeDirOwnerOnly(const std::string& dir);

// Whether an account other than this process's effective user can change what lies in a folder.
enum class DirAccess {
  kOwnerOnly,    // ours, and neither the group nor others may write in it
  kOtherOwner,   // another account owns it (whatever its mode)
  kSharedWrite,  // ours, but the group or others may write in it (the sticky bit aside)
};

// Who can change the folder `dir` (a link at `dir` followed). Errors: the stat failure
// ("<dir>: no such file or directory"); kInvalidArgument "<dir>: not a directory".
[[nodiscard]] Result<DirAccess> dirAccess(const std::string& dir);

}  // namespace tavrin
