// Saves of the files the user or the model asked to write (the file tools and the page's editor):
// the old file is replaced only by a whole new one, and no symbolic link met at the write is
// followed. Also the sweep of the temporary files such a save leaves when killed. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// Writes `data` as the file at `path` so that the old file is replaced only by a whole new one:
// writeFileAtomic's temporary file (hidden, "." in front of its name) in the same folder, given
// the old file's mode and owner (a new file gets `mode` under the umask), synced and renamed over
// it; on failure the temporary file is removed and the old file stays as it was. A file with
// several hard links is written in place (writeFileInPlace, platform/fs.h, after it checked the
// free space), so that it stays the same file; so is a file whose owner a replacement could not
// keep. The caller decided where the write goes (see followLinks), so no symbolic link is
// followed: the folders are walked from "/" one part at a time and a link among them is refused,
// as is a link at `path`, dangling or not; a link made after that decision must not move the
// write. A file this account may not write is refused, although its folder would allow a rename.
// Errors: kIO ("writing x: y is a symbolic link", "writing x: not a regular file", "writing x: no
// space left on device", "replacing x: ...") / kPermissionDenied / kNotFound ("writing x: ...").
[[nodiscard]] Result<void> writeUserFile(const std::string& path, std::string_view data,
                                         int mode = 0644);

// Removes the temporary files of writeUserFile (".<file>.<pid>.<counter>.tmp") directly inside
// `dir` whose writer process no longer runs. Unlike removeStaleWriteTemps (platform/fs.h) it keeps
// to hidden names: in a folder of the user's a file may happen to end like writeFileAtomic's.
// Returns how many went; a folder that cannot be listed gives 0.
int removeStaleUserFileTemps(const std::string& dir);

}  // namespace tavrin
