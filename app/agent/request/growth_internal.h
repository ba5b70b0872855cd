// Shared by the growth stores (lessons, failures, growth state) and the growth work of upkeep/ that
// writes them: the one lock over their files (failures.json, lessons.json, growth.json), held
// across each whole read-change-write, their clock, and the reading and writing of one file under
// that lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace tavrin {

std::mutex& growthMu();

// Unix seconds now, from the program's clock (base/clock.h).
int64_t growthNow();

// One stored growth file: its value, or nullopt when it exists but cannot be read (it must then
// not be written over; `error` says why). A missing file, or one holding null, reads as `empty`;
// one that does not decode as `empty`'s kind (array or object), or a list with an entry that is
// not an object, reads as `empty` with `broken` set.
struct GrowthFile {
  std::optional<Json> value;
  bool broken = false;
  Error error;
};

// REQUIRES: growthMu() held.
GrowthFile readGrowthFileLocked(const std::string& path, const Json& empty);

// Writes the file whole (a broken one is first kept as "<name>.broken-<unix time>"). Errors: the
// copy or the write failed (the file is then unchanged). REQUIRES: growthMu() held.
[[nodiscard]] Result<void> writeGrowthFileLocked(const std::string& path, const Json& value,
                                                 bool broken);

}  // namespace tavrin
