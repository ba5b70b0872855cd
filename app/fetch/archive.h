// Archive unpacking for downloaded builds (the model server and the image engine): zip and tar.gz
// (gzip-compressed or plain tar) through libarchive.
// Regular files, folders and symbolic links whose target is a plain name in the link's own folder
// ("libllama.so.0" -> "libllama.so.0.1.0", as shared builds ship their libraries) are written.
// Entries whose name holds "..", starts with "/" or a drive letter ("C:"), links with any other
// target, hard links and device or pipe entries are skipped with a log line; every path is checked
// to stay inside the destination, and links are made only after every file, so an archive can
// never write outside it. Thread-safe: no shared state.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrin {

// Extracts `archive` into the folder `dest` (created with its parents, mode 0755), entry by entry
// in archive order, then the links. Folders get mode 0755; files are created or truncated with mode
// 0755 and get the entry's bytes. Backslashes in names count as folder separators. A link whose
// place is taken (by a file of the archive or one already there) is skipped with a log line.
// Errors: the first failure to open or read the archive (a corrupt or unknown archive) or to create
// or write a file stops the extraction and is returned (kInvalidArgument for a damaged archive,
// kIO / kPermissionDenied for the file system). Files written before the failure stay.
[[nodiscard]] Result<void> unzip(const std::string& archive, const std::string& dest);

}  // namespace tavrin
