// Shared by the platform's file code: the faults that tests inject (FileFaultForTest), which its
// file steps consult, the whole-buffer write and the read to the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_files.h"
#include "platform/fs.h"

namespace tavrin::fs_internal {

// An error when `path` holds a NUL byte, which the system would take as its end and so reach
// another file: "<verb> <path, NUL shown as \0>: the path holds a NUL byte" (kInvalidArgument).
// nullopt for any other path.
std::optional<Error> nulInPath(const std::string& path, std::string_view verb);

// The errno injected for `step` on `path`, 0 when none (the normal case: one relaxed load).
int injectedFault(FileStep step, const std::string& path);

// Writes all of `data` to `fd`, writing again after an interrupted write. Returns 0, or the errno
// of the write that failed.
int writeAll(int fd, std::string_view data);

// Reads `fd` to its end into `out`, first asking for `expect` bytes and one more (a file that grew
// meanwhile is noticed and read on). At most `limit` + 1 bytes are read: `over` is set when the
// file holds more than `limit`. Returns 0, or the errno of the read that failed.
int readToEnd(int fd, size_t expect, uint64_t limit, std::string& out, bool& over);

// The entries of the folder open (for reading) at `fd`, as listFolderEntries gives them; takes
// `fd` and closes it. `dir` names the folder in errors ("listing <dir>: ...").
Result<std::vector<FolderEntry>> listEntriesOf(int fd, const std::string& dir);

// The folder `dir` opened (O_PATH) by walking it from "/" (or the working folder when relative)
// one part at a time, none of them followed when it is a symbolic link (platform/folder_walk.cpp).
// `path` names the file written, in errors: "writing <path>: <part> is a symbolic link" (kIO), or
// the failing open's.
Result<int> openFolderNoLinks(const std::string& dir, const std::string& path);

}  // namespace tavrin::fs_internal
