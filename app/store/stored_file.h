// Reading the data directory's own files as the outside input they may be: every store reads
// through readStoredFile, which refuses what is not a regular file (a FIFO, a device, a folder, a
// symbolic link put in the file's place), what another account owns and what is over the store's
// limit, and logs each such refusal once. A refused file counts as broken in the store's rules:
// kept as it is and never written over. The limits, by store:
//   kSmallFileLimit (4 MiB): settings.json, mcp.json, growth.json, lessons.json, failures.json,
//     the download and install records, the port file: small records of bounded content.
//   kGrowingFileLimit (16 MiB): memory.json (200 facts of up to 4 KiB, escaped) and usage.json
//     (one entry per day of use).
//   kAnswersFileLimit (64 MiB): answers.json (1,500 answers of up to 3 KB, escaped).
//   kChatFileLimit (256 MiB): one chat file.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavrin {

inline constexpr uint64_t kSmallFileLimit = uint64_t{4} << 20;
inline constexpr uint64_t kGrowingFileLimit = uint64_t{16} << 20;
inline constexpr uint64_t kAnswersFileLimit = uint64_t{64} << 20;
inline constexpr uint64_t kChatFileLimit = uint64_t{256} << 20;

// Replaces `out` with the whole file at `path` (capacity reused). Errors: kNotFound only when
// nothing is there (the one case a store reads as empty); kIO for anything but a regular file
// ("reading x: not a regular file"), kPermissionDenied for a file of another account ("reading
// x: owned by another account"), kTooLarge over `limit`; kIO / kPermissionDenied for a failed
// read. Each failure but kNotFound is logged once per file and reason.
[[nodiscard]] Result<void> readStoredFileInto(const std::string& path, uint64_t limit,
                                              std::string& out);

// readStoredFileInto into a new string.
[[nodiscard]] Result<std::string> readStoredFile(const std::string& path,
                                                 uint64_t limit = kSmallFileLimit);

}  // namespace tavrin
