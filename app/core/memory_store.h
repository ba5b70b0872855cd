// The long-term memory: memory.json in the data directory, a JSON list of MemoryItem, oldest
// first, at most 200 items, no two whose texts are equal without regard to case (Unicode case
// folding). An empty list is written as null. Each call reads and rewrites the file whole under
// the memory lock. Only a missing file reads as empty: any other read failure is returned and
// nothing is written; a file that reads but does not decode reads as empty and is kept as
// "memory.json.broken-<unix time>" before a write replaces it. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tavrin {

inline constexpr size_t kMaxMemoryItems = 200;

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
// Errors: kInvalidArgument for a blank text (nothing added); the read or write error (file
// unchanged).
[[nodiscard]] Result<MemoryItem> addMemory(std::string_view text);

// Removes every item whose id equals `query`, and, when the lower-cased query is longer than 3
// bytes, every item whose lower-cased text contains it. Rewrites the file (also when nothing was
// removed) and returns how many items went. Errors: the read or write error (file unchanged).
[[nodiscard]] Result<int> deleteMemory(std::string_view query);

}  // namespace tavrin
