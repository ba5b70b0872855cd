// The long-term memory: memory.json in the data directory, a JSON list of MemoryItem, oldest
// first, at most 200 items, no two whose texts are equal without regard to case (Unicode case
// folding). An empty list is written as null. Each call reads and rewrites the file whole under
// the memory lock. Only a missing file reads as empty: any other read failure (also anything but a
// regular file, or one over 16 MiB: see store/stored_file.h) is returned and nothing is written; a
// file that reads but does not decode (not a list, or a list with an entry that is not an object)
// reads as empty and is kept as "memory.json.broken-<unix time>" before a write replaces it.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavrin {

inline constexpr size_t kMaxMemoryItems = 200;
// A fact is a sentence or a few; every later memory call reads and writes all of them.
inline constexpr size_t kMaxMemoryTextBytes = 4096;

struct MemoryItem {
  std::string id;
  std::string text;
  int64_t created = 0;  // Unix seconds
};

// The list as a JSON array of {id, text, created}; [] when empty.
Json memoryListToJSON(const std::vector<MemoryItem>& items);

// The stored items, oldest first; a missing file or one that does not decode gives an empty list.
// Errors: the read failure ("reading memory: ...").
[[nodiscard]] Result<std::vector<MemoryItem>> loadMemory();

// Adds the text with white space trimmed from both ends. When an item already holds that text
// without regard to case, returns that item and writes nothing. Otherwise appends a new item,
// drops the oldest ones beyond 200, writes the file and returns the new item.
// Errors: kInvalidArgument for a blank text, kTooLarge for one over kMaxMemoryTextBytes after
// trimming (nothing added either way); the read or write error (file unchanged).
[[nodiscard]] Result<MemoryItem> addMemory(std::string_view text);

// Removes every item whose id equals `query`, and, when the lower-cased query is longer than 3
// bytes, every item whose lower-cased text contains it. Rewrites the file (also when nothing was
// removed) and returns how many items went. Errors: the read or write error (file unchanged).
[[nodiscard]] Result<int> deleteMemory(std::string_view query);

}  // namespace tavrin
