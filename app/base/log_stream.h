// Pointing the program log (base/log.h) at a stream someone else opened: the data directory's log
// file is opened by store/log_files.h with the platform's checks, which this layer cannot make.
// Thread-safe.
#pragma once

#include <cstdio>

namespace tavrin {

// Points the log at `f`, a stream open for appending, which the log then owns and closes when it
// is replaced (nullptr: standard error).
void setLogStream(std::FILE* f);

}  // namespace tavrin
