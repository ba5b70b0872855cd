#include "chat/store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "chat/scan.h"
#include "http/event_hub.h"
#include "platform/dir_files.h"
#include "store/data_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// What listChats learnt from one file, valid while the file keeps its inode, modification time
// and size. The store's own writes drop the entry as well: file times are only as fine as the
// kernel's clock tick, so two saves within one tick could otherwise look alike.
struct CachedHead {
  uint64_t inode = 0;
  int64_t mtimeNs = 0;
  uint64_t size = 0;
  bool ok = false;  // false: the file could not be read or decoded
  ChatHead head;
};

struct ChatStore {
  std::mutex mu;  // the chat lock
  // Guarded by mu: list entries by full file path. Rebuilt on each listing from the files seen,
  // so removed files and other data directories (tests) drop out.
  std::unordered_map<std::string, CachedHead> heads;
};

ChatStore& store() {
  static ChatStore* s = new ChatStore;  // never freed: used until the process ends
  return *s;
}

int64_t nowUnix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string chatsDir() { return pathIn({"chats"}); }

std::string chatPath(std::string_view id) { return pathIn({"chats", std::string(id) + ".json"}); }

// Tells the open pages that a stored chat changed, so a page showing it reads it again whoever
// wrote it (a turn, compaction, a mission post). Sent after the lock is let go.
void announce(std::string_view id) { broadcast("chat_updated", Json{{"id", std::string(id)}}); }

Result<Chat> loadLocked(std::string_view id) {
  if (!isChatID(id)) return fail(Error::invalid("loading chat: invalid chat id"));
  std::string ctx = "loading chat " + std::string(id);
  std::string text;
  if (auto read = readFileInto(chatPath(id), text); !read) return fail(read.error().wrap(ctx));
  auto json = parseJSON(text);
  if (!json) return fail(json.error().wrap(ctx));
  auto chat = chatFromJSON(*json);
  if (!chat) return fail(chat.error().wrap(ctx));
  // The file name is the id: a chat is opened, listed, saved and deleted under it.
  chat->id = std::string(id);
  return chat;
}

Result<void> saveLocked(Chat& chat, std::string_view id) {
  store().heads.erase(chatPath(id));
  chat.updated = nowUnix();
  std::error_code ec;
  fs::create_directories(chatsDir(), ec);
  auto written = writeJSON(chatPath(id), chatToJSON(chat));
  if (!written) return fail(written.error().wrap("saving chat " + std::string(id)));
  return {};
}

}  // namespace

bool isChatID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

Result<Chat> loadChat(std::string_view id) {
  std::lock_guard lock(store().mu);
  return loadLocked(id);
}

// The file is encoded and written under the lock: that is what keeps two saves of one chat from
// interleaving and a reader from seeing a half-done one.
Result<void> saveChat(Chat& chat) {
  if (!isChatID(chat.id)) return fail(Error::invalid("saving chat: invalid chat id"));
  {
    std::lock_guard lock(store().mu);
    if (auto saved = saveLocked(chat, chat.id); !saved) return saved;
  }
  announce(chat.id);
  return {};
}

// `change` runs under the lock by design: the whole point is that no other writer can come in
// between the load and the save. Its contract (header) keeps it to editing the record.
Result<Chat> updateChat(std::string_view id, const std::function<void(Chat&)>& change) {
  Result<Chat> chat;
  {
    std::lock_guard lock(store().mu);
    chat = loadLocked(id);
    if (!chat) return chat;
    change(*chat);
    if (auto saved = saveLocked(*chat, id); !saved) return fail(saved.error());
  }
  announce(id);
  return chat;
}

std::vector<ChatSummary> listChats() {
  ChatStore& s = store();
  std::lock_guard lock(s.mu);
  std::vector<ChatSummary> list;
  const std::string dir = chatsDir();
  auto files = listRegularFiles(dir);
  if (!files) {
    s.heads.clear();
    return list;
  }
  std::unordered_map<std::string, CachedHead> seen;
  seen.reserve(files->size());
  std::string buffer;  // reused for every file read
  for (const DirFile& f : *files) {
    const std::string& name = f.name;
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    std::string path = dir + "/" + name;
    CachedHead head;
    auto cached = s.heads.find(path);
    if (cached != s.heads.end() && cached->second.inode == f.inode &&
        cached->second.mtimeNs == f.mtimeNs && cached->second.size == f.size) {
      head = std::move(cached->second);
    } else {
      head.inode = f.inode;
      head.mtimeNs = f.mtimeNs;
      head.size = f.size;
      std::string id = name.substr(0, name.size() - 5);
      if (!isChatID(id)) {
        // Logged once per change of the file: the entry is cached like any other.
        logf("[chats] {} is left out of the list: its name is not a chat id", path);
      } else if (readFileInto(path, buffer)) {
        if (auto scanned = scanChatHead(buffer)) {
          head.ok = true;
          head.head = std::move(*scanned);
          head.head.id = std::move(id);
        }
      }
    }
    if (head.ok && head.head.source != "mission") {
      list.push_back({head.head.id, head.head.title, head.head.updated});
    }
    seen.emplace(std::move(path), std::move(head));
  }
  s.heads = std::move(seen);
  std::sort(list.begin(), list.end(), [](const ChatSummary& a, const ChatSummary& b) {
    if (a.updated != b.updated) return a.updated > b.updated;
    return a.id < b.id;
  });
  return list;
}

void deleteChat(std::string_view id) {
  if (!isChatID(id)) return;
  std::lock_guard lock(store().mu);
  store().heads.erase(chatPath(id));
  std::error_code ec;
  fs::remove(chatPath(id), ec);
}

}  // namespace tavrin
