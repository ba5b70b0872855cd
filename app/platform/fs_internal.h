// The platform's file steps consult the faults that tests inject (FileFaultForTest).
#pragma once

#include <string>

#include "platform/fs.h"

namespace tavrin::fs_internal {

// The errno injected for `step` on `path`, 0 when none (the normal case: one relaxed load).
int injectedFault(FileStep step, const std::string& path);

}  // namespace tavrin::fs_internal
