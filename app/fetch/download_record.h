// The record of a finished download, kept as <dest>.json beside the file: the length and digest
// the download verified. It lets later calls tell a complete file from a partial or foreign one
// when the caller's expected size is out of date (a model file re-uploaded to the hub with another
// size). Written by `download` when asked to (DownloadOptions::keepRecord); read by whoever asks
// whether a file is complete. Thread-safe: each call reads or writes the disk afresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// <dest>.json.
std::string downloadRecordPath(const std::string& dest);

// Writes <dest>.json with `length` and `sha256` (lowercase hex, or empty when no digest was known).
[[nodiscard]] Result<void> writeDownloadRecord(const std::string& dest, int64_t length,
                                               const std::string& sha256);

// True when `dest` is a regular file whose length is the one its record holds, and, when both
// `sha256` and the record's digest are given, the digests are the same (any case). False for a
// missing, unreadable or malformed record.
bool matchesDownloadRecord(const std::string& dest, std::string_view sha256 = {});

}  // namespace tavrin
