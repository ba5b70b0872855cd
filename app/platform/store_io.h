// Opening the data directory's own files as the outside input they may be: a whole-file read that
// neither follows a link at the path nor blocks on a FIFO nor reads past a limit, and the opening
// of log files under the same rules. Also the test hook that makes writeFileAtomic's data write or
// fsync fail (a full disk). Thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/error.h"

namespace tavrin {

// Reads a file of the data directory: opened non-blocking without following a link at `path`
// itself, then checked on the descriptor to be a regular file of at most `maxBytes` that this
// process's user owns, so a FIFO, a device, a link put in its place, a huge file or one another
// account planted neither blocks the caller, fills memory nor is taken for ours.
// Replaces `out` (its capacity is reused). Errors: kNotFound only when nothing is at `path`; kIO
// "reading x: not a regular file" (also a symbolic link); kPermissionDenied "reading x: owned by
// another account"; kTooLarge "reading x: N bytes is over the limit of M"; kIO /
// kPermissionDenied for a failed read. FileFaultForTest's kRead applies.
[[nodiscard]] Result<void> readFileNoFollow(const std::string& path, uint64_t maxBytes,
                                            std::string& out);

// How openLogFile starts a log file.
enum class LogStart {
  kAppend,  // keep what is there and write after it
  kEmpty,   // empty it first
};

// Opens the log file `path` for appending (mode 0644 when created here), without following a
// link at `path`, and only when it is a regular file: a link or a FIFO put there can neither
// redirect the lines nor block the program. With kAppend, a file over `emptyAbove` bytes is
// emptied first. The caller owns the stream (fclose). Errors: "opening x: not a regular file"
// (also a symbolic link), or the open failure.
[[nodiscard]] Result<std::FILE*> openLogFile(const std::string& path, LogStart start,
                                             uint64_t emptyAbove = UINT64_MAX);

// The steps of writeFileAtomic a test can make fail, keyed by the file written.
enum class WriteStep {
  kWrite,  // writing the data to the temporary file
  kSync,   // its fsync before the rename
};

// While alive, `step` of writeFileAtomic(`path`, ...) fails with the system error `err` (ENOSPC,
// EIO, ...) once the first `passing` writes went through; `times` > 0 fails only that many writes
// after them. The temporary file is removed and `path` left as it was, as on a real failure.
// Tests only. Instances may overlap for different paths.
class WriteFaultForTest {
 public:
  WriteFaultForTest(WriteStep step, std::string path, int err, int times = 0, int passing = 0);
  ~WriteFaultForTest();
  WriteFaultForTest(const WriteFaultForTest&) = delete;
  WriteFaultForTest& operator=(const WriteFaultForTest&) = delete;

 private:
  WriteStep step_;
  std::string path_;
};

}  // namespace tavrin
