// Shared by the platform's file code: the faults that tests inject (FileFaultForTest), which its
// file steps consult, and the whole-buffer write.
#pragma once

#include <string>
#include <string_view>

#include "platform/fs.h"

namespace tavrin::fs_internal {

// The errno injected for `step` on `path`, 0 when none (the normal case: one relaxed load).
int injectedFault(FileStep step, const std::string& path);

// Writes all of `data` to `fd`, writing again after an interrupted write. Returns 0, or the errno
// of the write that failed.
int writeAll(int fd, std::string_view data);

}  // namespace tavrin::fs_internal
