/*
 * Keeps the remembered facts in one JSON file that is read afresh by each load, add and delete; no
 * list stays in memory between calls. The public functions take the lock, call readLocked, change
 * the list and pass it to writeLocked, together with the broken flag that readLocked set. The two
 * helpers do not lock for themselves, so they must be called with the lock held. A failed read
 * ends the call before anything is written.
 */
#include "chat/memory_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/ids.h"
#include "base/log.h"
#include "base/unicode_text.h"
#include "platform/fs.h"
#include "store/data_dir.h"
#include "store/stored_file.h"

namespace tavrin {
namespace {

std::mutex& memoryLock() {
  static std::mutex* mu = new std::mutex;  // never freed: used until the process ends
  return *mu;
}

std::string memoryPath() { return pathIn({"memory.json"}); }

// The stored list, and whether the file read but did not decode (it is then kept as a copy
// before the next write replaces it).
struct Stored {
  std::vector<MemoryItem> items;
  bool broken = false;
};

// Only a missing file reads as an empty list; any other read failure is returned, so that no write
// replaces a file whose items could not be seen.
Result<Stored> readLocked() {
  Stored stored;
  const std::string path = memoryPath();
  auto text = readStoredFile(path, kGrowingFileLimit);
  if (!text) {
    if (text.error().is(ErrorCode::kNotFound)) return stored;
    return fail(text.error().wrap("reading memory"));
  }
  auto json = parseJSON(*text);
  // A list with an entry that is not an item is broken too: the next write would drop the entry.
  const bool items =
      json && (json->is_null() ||
               (json->is_array() && std::all_of(json->begin(), json->end(),
                                                [](const Json& e) { return e.is_object(); })));
  if (!items) {
    stored.broken = true;
    logf("[memory] {} does not decode ({}); reading it as empty", path,
         json ? "not a list of items" : json.error().message());
    return stored;
  }
  if (json->is_null()) return stored;
  for (const auto& e : *json) {
    MemoryItem item;
    readString(e, "id", item.id);
    readString(e, "text", item.text);
    readInt(e, "created", item.created);
    stored.items.push_back(std::move(item));
  }
  return stored;
}

// Replaces the file with `items`; keepOld is the broken flag of the read made under the same lock.
Result<void> writeLocked(const std::vector<MemoryItem>& items, bool keepOld) {
  if (keepOld) {
    auto kept = keepBrokenCopy(memoryPath());
    // If the copy cannot be made the write is given up, since it would destroy the only version of
    // the old contents. A file that has vanished since the read leaves nothing to keep, so that
    // case goes on.
    if (!kept && !kept.error().is(ErrorCode::kNotFound)) {
      return fail(kept.error().wrap("saving memory"));
    }
    if (kept) logf("[memory] kept the file that did not decode as {}", *kept);
  }
  Json j = items.empty() ? Json(nullptr) : memoryListToJSON(items);
  auto written = writeJSON(memoryPath(), j);
  if (!written) return fail(written.error().wrap("saving memory"));
  return {};
}

}  // namespace

Json memoryListToJSON(const std::vector<MemoryItem>& items) {
  Json a = Json::array();
  for (const auto& item : items) {
    Json j = Json::object();
    j["id"] = item.id;
    j["text"] = item.text;
    j["created"] = item.created;
    a.push_back(std::move(j));
  }
  return a;
}

Result<std::vector<MemoryItem>> loadMemory() {
  std::lock_guard lock(memoryLock());
  auto stored = readLocked();
  if (!stored) return fail(stored.error());
  return std::move(stored->items);
}

Result<MemoryItem> addMemory(std::string_view text) {
  std::string trimmed(trimSpace(text));
  if (trimmed.empty()) return fail(Error::invalid("adding memory: empty text"));
  // The limit counts bytes, not characters, and is applied after trimming, so surrounding white
  // space does not count.
  if (trimmed.size() > kMaxMemoryTextBytes) {
    return fail(
        Error(ErrorCode::kTooLarge,
              fmt::format("adding memory: a fact may hold at most {} bytes", kMaxMemoryTextBytes)));
  }
  // Held from the read to the write: otherwise two adds could start from the same list and the
  // later write would drop the other's item.
  std::lock_guard lock(memoryLock());
  auto stored = readLocked();
  if (!stored) return fail(stored.error());
  std::vector<MemoryItem>& items = stored->items;
  // Folding goes beyond lower-casing: "STRASSE" and "straße" both fold to "strasse" and so count
  // as the same fact.
  std::string folded = foldCase(trimmed);
  for (const auto& item : items) {
    if (foldCase(item.text) == folded) return item;
  }
  MemoryItem added;
  added.id = newID();
  added.text = std::move(trimmed);
  added.created = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  items.push_back(added);
  if (items.size() > kMaxMemoryItems) {
    // The oldest items are in front, so keeping the last 200 drops the oldest: with 201 items, end
    // minus 200 is the second one, and just the first is erased.
    items.erase(items.begin(), items.end() - static_cast<ptrdiff_t>(kMaxMemoryItems));
  }
  auto written = writeLocked(items, stored->broken);
  if (!written) return fail(written.error());
  return added;
}

Result<int> deleteMemory(std::string_view query) {
  std::string lowered = lowerCase(query);
  // Short queries match by id alone, so that a few letters cannot wipe out many facts: "tea" has 3
  // bytes and is not searched for, "teas" has 4 and is.
  bool byText = lowered.size() > 3;
  std::lock_guard lock(memoryLock());
  auto stored = readLocked();
  if (!stored) return fail(stored.error());
  std::vector<MemoryItem> kept;
  int removed = 0;
  for (auto& item : stored->items) {
    // The id is compared with the query as given, so its case matters; only the text search uses
    // the lowered form.
    bool match =
        item.id == query || (byText && lowerCase(item.text).find(lowered) != std::string::npos);
    if (match) {
      ++removed;
    } else {
      kept.push_back(std::move(item));
    }
  }
  auto written = writeLocked(kept, stored->broken);
  if (!written) return fail(written.error());
  return removed;
}

}  // namespace tavrin
