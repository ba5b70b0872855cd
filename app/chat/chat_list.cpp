#include "chat/chat_list.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "chat/chat.h"
#include "chat/store.h"
#include "chat/store_internal.h"
#include "platform/dir_files.h"
#include "store/data_dir.h"
#include "store/stored_file.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Every file is looked at again (stat only) this often even when the folder looks unchanged: a
// file rewritten in place by another program changes no folder time.
constexpr auto kRecheckEvery = 500ms;

// A folder time this close to the start of a walk may still be shared by a change made during
// the walk (file times are only as fine as the kernel's clock tick), so such a folder is walked
// again at the next request.
constexpr auto kSettleMargin = 50ms;

bool sameState(const DirFile& a, const DirFile& b) {
  return a.inode == b.inode && a.mtimeNs == b.mtimeNs && a.size == b.size;
}

// What the list knows of one file.
struct Entry {
  DirFile file;       // its state when it was read or written (name empty)
  bool known = true;  // false: its state is not known, so the next walk reads it
  bool ok = false;    // false: the file could not be read or decoded, or its name is no chat id
  ChatHead head;
};

struct ChatList {
  std::mutex mu;  // the list lock; never held while waiting for the chat lock
  // Guarded by mu:
  std::string dir;  // the chats folder the entries are of (tests switch data directories)
  std::unordered_map<std::string, Entry> entries;       // by file name
  std::unordered_map<std::string, uint64_t> lastWrite;  // by id: the newest store write noted
  bool walked = false;
  bool folderMissing = false;
  bool rechecking = false;  // one caller is looking at every file with the lock released
  DirFile folder;           // the folder's state at the last walk
  bool settled = false;     // the folder's time is older than that walk: a change will show in it
  std::chrono::steady_clock::time_point lastWalk;
  std::shared_ptr<const std::vector<ChatSummary>> sorted;  // null: to be built again
  std::shared_ptr<const std::string> encoded;              // null: to be encoded again
};

ChatList& chatList() {
  static ChatList* l = new ChatList;  // never freed: used until the process ends
  return *l;
}

void changedLocked(ChatList& l) {
  l.sorted.reset();
  l.encoded.reset();
}

void resetLocked(ChatList& l, const std::string& dir) {
  l.dir = dir;
  l.entries.clear();
  l.lastWrite.clear();
  l.walked = false;
  changedLocked(l);
}

Entry readEntry(const std::string& dir, const DirFile& f, std::string& buffer) {
  Entry e;
  e.file = f;
  e.file.name.clear();
  std::string id = f.name.substr(0, f.name.size() - 5);
  if (!isChatID(id)) {
    // Logged once per change of the file: the entry is kept like any other.
    logf("[chats] {}/{} is left out of the list: its name is not a chat id", dir, f.name);
    return e;
  }
  if (!readStoredFileInto(dir + "/" + f.name, kChatFileLimit, buffer)) return e;
  if (auto scanned = scanChatHead(buffer)) {
    e.ok = true;
    e.head = std::move(*scanned);
    e.head.id = std::move(id);
  }
  return e;
}

// Stats every file and reads the new and changed ones. Holds the list lock but never the chat
// lock: a file being replaced meanwhile reads as its old or its new self (the store renames
// whole files into place), and the store's note of that write comes after this walk.
void walkLocked(ChatList& l, const DirFile& folder) {
  const auto wallStart = std::chrono::system_clock::now();
  l.walked = true;
  l.lastWalk = std::chrono::steady_clock::now();
  l.folderMissing = false;
  l.folder = folder;
  const int64_t startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              (wallStart - kSettleMargin).time_since_epoch())
                              .count();
  l.settled = folder.mtimeNs < startNs;
  auto files = listRegularFiles(l.dir);
  if (!files) {
    if (!l.entries.empty()) changedLocked(l);
    l.entries.clear();
    return;
  }
  std::unordered_map<std::string, Entry> seen;
  seen.reserve(files->size());
  std::string buffer;  // reused for every file read
  bool changed = false;
  for (DirFile& f : *files) {
    if (f.name.size() < 5 || f.name.compare(f.name.size() - 5, 5, ".json") != 0) continue;
    auto old = l.entries.find(f.name);
    if (old != l.entries.end() && old->second.known && sameState(old->second.file, f)) {
      seen.emplace(std::move(f.name), std::move(old->second));
      continue;
    }
    changed = true;
    Entry e = readEntry(l.dir, f, buffer);
    seen.emplace(std::move(f.name), std::move(e));
  }
  if (seen.size() != l.entries.size()) changed = true;
  l.entries = std::move(seen);
  if (changed) changedLocked(l);
}

// True when the .json files of `dir` are exactly `states` (by name), each in the same state.
// Stats every file; takes no lock.
bool filesUnchanged(const std::string& dir,
                    const std::unordered_map<std::string, DirFile>& states) {
  auto files = listRegularFiles(dir);
  if (!files) return false;
  size_t count = 0;
  for (const DirFile& f : *files) {
    if (f.name.size() < 5 || f.name.compare(f.name.size() - 5, 5, ".json") != 0) continue;
    ++count;
    auto it = states.find(f.name);
    if (it == states.end() || !sameState(it->second, f)) return false;
  }
  return count == states.size();
}

// Brings the entries up to date: a stat of the folder on every call, a walk when the folder
// changed or its time is too fresh to trust. The look at every file due each kRecheckEvery is
// made by one caller with the lock released, while the others answer from the list as it is;
// only when it finds a change does it walk under the lock.
void freshenLocked(ChatList& l, std::unique_lock<std::mutex>& lock) {
  const std::string dir = pathIn({"chats"});
  if (dir != l.dir) resetLocked(l, dir);
  auto folder = statFolder(dir);
  if (!folder) {
    if (!l.walked || !l.folderMissing || !l.entries.empty()) {
      l.entries.clear();
      changedLocked(l);
    }
    l.walked = true;
    l.folderMissing = true;
    return;
  }
  const bool sameFolder = l.walked && !l.folderMissing && l.settled && sameState(l.folder, *folder);
  const auto now = std::chrono::steady_clock::now();
  if (!sameFolder) {
    walkLocked(l, *folder);
    return;
  }
  if (now - l.lastWalk < kRecheckEvery || l.rechecking) return;
  l.rechecking = true;
  std::unordered_map<std::string, DirFile> states;
  states.reserve(l.entries.size());
  for (const auto& [name, e] : l.entries) {
    if (e.known) states.emplace(name, e.file);
  }
  const size_t entries = l.entries.size();
  lock.unlock();
  const bool unchanged = states.size() == entries && filesUnchanged(dir, states);
  lock.lock();
  l.rechecking = false;
  if (l.dir != dir) return;  // another data directory meanwhile: its callers walk it
  if (unchanged) {
    l.lastWalk = now;
    return;
  }
  if (auto again = statFolder(dir)) walkLocked(l, *again);
}

std::shared_ptr<const std::vector<ChatSummary>> sortedLocked(ChatList& l) {
  if (l.sorted) return l.sorted;
  auto list = std::make_shared<std::vector<ChatSummary>>();
  list->reserve(l.entries.size());
  for (const auto& [name, e] : l.entries) {
    if (e.ok && e.head.source != "mission")
      list->push_back({e.head.id, e.head.title, e.head.updated});
  }
  std::sort(list->begin(), list->end(), [](const ChatSummary& a, const ChatSummary& b) {
    if (a.updated != b.updated) return a.updated > b.updated;
    return a.id < b.id;
  });
  l.sorted = std::move(list);
  return l.sorted;
}

}  // namespace

void noteChatFile(const ChatFileNote& note) {
  ChatList& l = chatList();
  std::lock_guard lock(l.mu);
  // A write into another data directory than the one listed is seen by the walk of that one.
  if (note.dir != l.dir) return;
  uint64_t& last = l.lastWrite[note.id];
  if (note.write <= last) return;
  last = note.write;
  const std::string name = note.id + ".json";
  if (note.removed) {
    l.entries.erase(name);
  } else {
    Entry& e = l.entries[name];
    e.file = note.file;
    e.file.name.clear();
    e.known = note.stated;
    e.ok = true;
    e.head = note.head;
  }
  changedLocked(l);
}

std::vector<ChatSummary> listChats() {
  ChatList& l = chatList();
  std::shared_ptr<const std::vector<ChatSummary>> list;
  {
    std::unique_lock lock(l.mu);
    freshenLocked(l, lock);
    list = sortedLocked(l);
  }
  return *list;
}

std::shared_ptr<const std::string> encodedChatList() {
  ChatList& l = chatList();
  std::unique_lock lock(l.mu);
  freshenLocked(l, lock);
  if (!l.encoded)
    l.encoded = std::make_shared<const std::string>(toJSON(chatListToJSON(*sortedLocked(l))));
  return l.encoded;
}

}  // namespace tavrin
