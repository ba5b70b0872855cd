// File-system calls that need the operating system: atomic whole-file writes, copies of broken
// files, the sweep of temporaries a killed run left, private folders and the home folder. Also
// the test hook that makes one file step fail. A path holding a NUL byte, which the system would
// cut short there, is refused by the reads, writes, renames and link walks here ("<verb> <path>:
// the path holds a NUL byte", kInvalidArgument). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// Writes `data` to a unique temporary file beside `path` (created exclusively with `mode`), fsyncs
// it, renames it over `path` and fsyncs the folder, so the new file survives a power cut once this
// returns. Two concurrent writers never share a temporary file. On failure before the rename the
// old file is left intact and the temporary file removed. Errors: kIO / kPermissionDenied with the
// failing step ("writing x: no space left on device"); a failed folder sync ("syncing the folder
// of x: ...") comes after the rename, with the new file in place but maybe not yet durable.
[[nodiscard]] Result<void> writeFileAtomic(const std::string& path, std::string_view data,
                                           int mode = 0644);

// Writes `data` over the file at `path` in place: created with `mode` (under the umask) when
// missing, else truncated, keeping its mode, owner and hard links. Not atomic: only for a file
// with several hard links (or another account's), which must stay the same file; writeUserFile
// (platform/user_file.h) uses it for those and replaces every other file whole. It first checks
// that the free space holds the new text, so a full disk leaves the old text rather than a cut-off
// copy. No symbolic link is followed, in the folders (walked from "/") or at `path`, dangling or
// not: the caller decided where the write goes (see followLinks), and a link made after that
// decision must not move it. Errors: kIO ("writing x: y is a symbolic link", "writing x: no space
// left on device") / kPermissionDenied / kNotFound ("writing x: ...").
[[nodiscard]] Result<void> writeFileInPlace(const std::string& path, std::string_view data,
                                            int mode = 0644);

// The pid that wrote `name` when it is a temporary file name of writeFileAtomic
// ("<file>.<pid>.<counter>.tmp") or writeUserFile (the same with "." in front); nullopt for any
// other name.
std::optional<int> atomicWriteTempPid(std::string_view name);

// Removes the temporary files of writeFileAtomic directly inside `dir` whose writer process no
// longer runs (left by a run that was killed mid-write). Returns how many went; a folder that
// cannot be listed gives 0.
int removeStaleWriteTemps(const std::string& dir);

// Keeps the file at `path` under the name "<path>.broken-<unix time>" ("-2", "-3", ... appended
// when that name is taken) before a store replaces it: a hard link where the file system has them,
// else a copy. `path` itself is left as it is. Returns the new name. Errors: kNotFound when `path`
// does not exist; the link or copy failure.
[[nodiscard]] Result<std::string> keepBrokenCopy(const std::string& path);

// Creates `dir` and its parents; the last component, when created here, gets mode 0700 (an
// existing folder keeps its mode). Errors are ignored.
void makeDirPrivate(const std::string& dir);

// Succeeds when `dir` is a directory this process may list, enter and write; otherwise the reason
// ("/x: not a directory", "/x: permission denied").
[[nodiscard]] Result<void> checkDirUsable(const std::string& dir);

// $HOME, else the password database entry; empty when neither is known.
std::string platformHomeDir();

// Renames `from` to `to`, replacing `to` when it exists (also a running executable: the process
// keeps its image). Errors: "renaming <from>: <system text>" (kNotFound, kPermissionDenied, kIO).
[[nodiscard]] Result<void> renameFile(const std::string& from, const std::string& to);

// The whole content of `path` when it is a regular file (symbolic links followed) of `minBytes`
// to `maxBytes` bytes. Anything else is never opened, so a FIFO or a device cannot block or feed
// endless bytes. Errors: kNotFound when missing or not a regular file; kTooLarge when the size is
// outside the window; kIO / kPermissionDenied for a failed read.
[[nodiscard]] Result<std::string> readRegularFileSized(const std::string& path, uint64_t minBytes,
                                                       uint64_t maxBytes);

// `path` made absolute with every symbolic link in it followed, also a last link whose target does
// not exist (so a dangling link names the file a write through it would create), and "." and ".."
// taken after the links before them, as the system does. From the first element that does not
// exist on, the rest is kept as written (cleaned). An element that cannot be looked up (no
// permission) counts as missing. Errors: "<path>: too many levels of symbolic links" (kIO) after
// 40 links.
[[nodiscard]] Result<std::string> followLinks(const std::string& path);

// True when both paths name the same file (device and inode, symbolic links followed). False when
// either is missing.
bool sameFile(const std::string& a, const std::string& b);

// The file steps a test can make fail.
enum class FileStep {
  kRead,        // reading a whole file (readFileInto, and every reader built on it)
  kSyncFolder,  // writeFileAtomic's sync of the folder after the rename
  kRename,      // renameFile, keyed by the path renamed (`from`)
};

// While alive, `step` fails with the system error `err` (EIO, EACCES, EMFILE, ...) for `path`:
// the file read, the folder synced, or the file renamed; `times` > 0 fails only the next that
// many calls, then lets them pass. Tests only: they run as root, where permissions do not stop
// reads. Instances may overlap for different paths.
class FileFaultForTest {
 public:
  FileFaultForTest(FileStep step, std::string path, int err, int times = 0);
  ~FileFaultForTest();
  FileFaultForTest(const FileFaultForTest&) = delete;
  FileFaultForTest& operator=(const FileFaultForTest&) = delete;

 private:
  FileStep step_;
  std::string path_;
};

// "errno text" for an errno value, as an Error with a fitting code, prefixed by `context`.
Error errnoError(int err, std::string_view context);

// Reads the whole file as bytes (kNotFound / kIO on failure).
[[nodiscard]] Result<std::string> readFile(const std::string& path);

}  // namespace tavrin
