#include "chat/memory_store.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "store/data_dir.h"
#include "base/ids.h"
#include "base/unicode_text.h"

namespace tavrin {
namespace {

std::mutex& memoryLock() {
  static std::mutex* mu = new std::mutex;  // never freed: used until the process ends
  return *mu;
}

std::string memoryPath() { return pathIn({"memory.json"}); }

std::vector<MemoryItem> readLocked() {
  std::vector<MemoryItem> items;
  auto json = readJSON(memoryPath());
  if (!json || !json->is_array()) return items;
  for (const auto& e : *json) {
    if (!e.is_object()) continue;
    MemoryItem item;
    readString(e, "id", item.id);
    readString(e, "text", item.text);
    readInt(e, "created", item.created);
    items.push_back(std::move(item));
  }
  return items;
}

Result<void> writeLocked(const std::vector<MemoryItem>& items) {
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

std::vector<MemoryItem> loadMemory() {
  std::lock_guard lock(memoryLock());
  return readLocked();
}

Result<MemoryItem> addMemory(std::string_view text) {
  std::string trimmed(trimSpace(text));
  if (trimmed.empty()) return fail(Error::invalid("adding memory: empty text"));
  if (trimmed.size() > kMaxMemoryTextBytes) {
    return fail(Error(ErrorCode::kTooLarge, fmt::format("adding memory: a fact may hold at most {} bytes",
                                                        kMaxMemoryTextBytes)));
  }
  std::lock_guard lock(memoryLock());
  std::vector<MemoryItem> items = readLocked();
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
    items.erase(items.begin(), items.end() - static_cast<ptrdiff_t>(kMaxMemoryItems));
  }
  auto written = writeLocked(items);
  if (!written) return fail(written.error());
  return added;
}

Result<int> deleteMemory(std::string_view query) {
  std::string lowered = lowerCase(query);
  bool byText = lowered.size() > 3;
  std::lock_guard lock(memoryLock());
  std::vector<MemoryItem> items = readLocked();
  std::vector<MemoryItem> kept;
  int removed = 0;
  for (auto& item : items) {
    bool match =
        item.id == query || (byText && lowerCase(item.text).find(lowered) != std::string::npos);
    if (match) {
      ++removed;
    } else {
      kept.push_back(std::move(item));
    }
  }
  auto written = writeLocked(kept);
  if (!written) return fail(written.error());
  return removed;
}

}  // namespace tavrin
