// Listing a folder's regular files with their size and modification time in one pass, and
// reading a whole file into a reusable buffer: the chat list reads thousands of small files and
// needs both to be cheap. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrin {

struct DirFile {
  std::string name;  // the entry's name, without the folder
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the Unix epoch
};

// The regular files of `dir` (symbolic links followed; sub-folders and entries that vanish while
// listing are left out), in no particular order. Errors: the folder cannot be opened
// (kNotFound when it does not exist).
[[nodiscard]] Result<std::vector<DirFile>> listRegularFiles(const std::string& dir);

// The size and time of one regular file (symbolic links followed); `name` is left empty.
// Errors: kNotFound when it does not exist or is not a regular file; kIO / kPermissionDenied.
[[nodiscard]] Result<DirFile> statRegularFile(const std::string& path);

// Replaces `out` with the whole content of the file; `out`'s capacity is reused. Errors: kNotFound
// for a missing file, kIO / kPermissionDenied for other failures ("reading x: ...").
[[nodiscard]] Result<void> readFileInto(const std::string& path, std::string& out);

}  // namespace tavrin
