// Private temporary files: created exclusively under a fresh random name in a folder the caller
// chooses (the data directory or $XDG_RUNTIME_DIR, never a shared one under a fixed name), so no
// file or link another user planted is ever opened. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// Writes `data` to a new file "<dir>/<prefix>-<random>" created with O_EXCL and exactly `mode`, and
// returns its path. The caller removes it. Errors: "writing <path>: ..." (kIO, kPermissionDenied,
// kNotFound); a file half written is removed.
[[nodiscard]] Result<std::string> writeTempFile(const std::string& dir, std::string_view prefix,
                                                std::string_view data, int mode = 0600);

}  // namespace tavrin
