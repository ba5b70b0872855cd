// The copies of the program on this PC: version arithmetic, recognising a file as a copy and
// reading its version, replacing an executable that may be running, and upgrading every older
// copy found (the autostart entry's target, and the Desktop, Downloads and Documents folders with
// their "tavrin" sub-folders) to this process's own executable.
//
//   if (versionLess(theirs, appVersion())) upgradeCopy(path);
//   oneTavrin();  // every older copy, then the side files
//
// A copy is a regular ELF file of 1 MiB to 120 MiB holding both recognition markers, whose name
// begins with "tavrin" in any case and does not end in ".old", ".new", ".tmp", ".part" or
// ".port". This very executable (same file, or the image this process runs) is never touched.
// Thread-safe: two runs at once may try the same copy; the renames decide which wins.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin {

// Sizes outside this window are never read as copies.
inline constexpr uint64_t kCopyMinBytes = uint64_t{1} << 20;
inline constexpr uint64_t kCopyMaxBytes = uint64_t{120} << 20;

struct VersionParts {
  uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const VersionParts&) const = default;
};

// Trims blanks, drops one leading "v", splits on "." into at most three parts (the third keeps
// further dots) and reads each part's digits between its non-digit ends; a part that does not
// read, or whose number does not fit, is 0; missing parts are 0. "v8.4.4-beta" -> 8.4.4.
VersionParts versionParts(std::string_view text);

// True when `a` is older than `b`, part by part. An empty version is older than any real one.
bool versionLess(std::string_view a, std::string_view b);

// Both recognition markers, as every build of the program carries them (tests write fixtures).
std::string_view copyMarkerA();
std::string_view copyMarkerB();

// Whether `name` (a file name without folders) may name a copy.
bool isCopyName(std::string_view name);

// The version a copy of the program carries: the greatest "Tavrin/x.y.z" in the file, which must
// be a regular ELF file of kCopyMinBytes to kCopyMaxBytes holding both markers. Nullopt when the
// file is anything else or cannot be read.
std::optional<std::string> exeTavrinVersion(const std::string& path);

// The waits of replaceExe (tests shorten them).
struct ReplacePace {
  int renameTries = 24;
  std::chrono::milliseconds retryWait{250};
};

// Puts `bytes` at `path`: writes "<path>.new" (0755), renames it over `path` (tries up to
// `pace.renameTries` times); when that keeps failing, moves `path` aside to "<path>.old" and
// renames the new file in. Never leaves `path` missing: when the last rename fails, the old file
// is put back and "<path>.new" removed. Errors: the write, the move aside, or the last rename.
[[nodiscard]] Result<void> replaceExe(const std::string& path, std::string_view bytes,
                                      const ReplacePace& pace = {});

// This process's executable, found once and kept (an update that replaces the file later still
// reads the new bytes at this path). Empty when unknown.
const std::string& ownExePath();

// Replaces the copy at `path` with this process's executable when it is a copy of an older
// version and not this very executable. True when replaced; logs the outcome.
bool upgradeCopy(const std::string& path);

// The folders searched for copies: the user's Desktop, Downloads and Documents (XDG user dirs,
// English defaults), listed whether they exist or not.
std::vector<std::string> userFolders();

// The executable our autostart entry starts; empty when there is none.
std::string autostartExe();

// Candidate copies without duplicates: the autostart target first, then for each user folder the
// files with a copy name directly in it, and those directly in its sub-folders whose name holds
// "tavrin" in any case. No deeper search; unreadable folders are skipped.
std::vector<std::string> tavrinCopies();

// upgradeCopy for every candidate, then removes "<path>.old" and "<path>.new" beside each.
void oneTavrin();

}  // namespace tavrin
