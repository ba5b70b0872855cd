#include "chat/store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "chat/secret_mask.h"
#include "chat/store_internal.h"
#include "chat/title.h"
#include "http/event_hub.h"
#include "platform/dir_files.h"
#include "store/data_dir.h"
#include "store/stored_file.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

struct ChatStore {
  std::mutex mu;  // the chat lock; the list's lock is never taken while it is held
  // Guarded by mu: numbers each write and removal, so the list applies them in order.
  uint64_t writes = 0;
  // Guarded by mu: secrets every save writes masked (secret, mask).
  std::vector<std::pair<std::string, std::string>> masked;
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
  if (auto read = readStoredFileInto(chatPath(id), kChatFileLimit, text); !read) {
    return fail(read.error().wrap(ctx));
  }
  auto json = parseJSON(text);
  if (!json) return fail(json.error().wrap(ctx));
  auto chat = chatFromJSON(*json);
  if (!chat) return fail(chat.error().wrap(ctx));
  // The file name is the id: a chat is opened, listed, saved and deleted under it.
  chat->id = std::string(id);
  return chat;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Puts `mask` in place of `secret` in the title. A title made from a message that held the secret
// is made again from the masked message: it may hold a cut piece of the secret, which no search
// for the whole secret finds.
void maskTitle(std::string& title, const std::vector<Message>& messages, const std::string& secret,
               const std::string& mask) {
  replaceAll(title, secret, mask);
  for (const Message& m : messages) {
    if (m.role == "user" && m.content.find(secret) != std::string::npos &&
        title == titleFrom(m.content)) {
      std::string masked = m.content;
      replaceAll(masked, secret, mask);
      title = titleFrom(masked);
    }
  }
}

// Puts the masks of the secrets maskSecretInChats was given in place of the secrets.
void maskLocked(Chat& chat) {
  for (const auto& [secret, mask] : store().masked) {
    maskTitle(chat.title, chat.messages, secret, mask);
    replaceAll(chat.summary, secret, mask);
    for (Message& m : chat.messages) {
      replaceAll(m.content, secret, mask);
      replaceAll(m.reasoning, secret, mask);
      for (ToolCall& call : m.tool_calls) replaceAll(call.arguments, secret, mask);
    }
  }
}

// Writes the chat and fills `note` for the list (sent once the lock is released).
Result<void> saveLocked(Chat& chat, std::string_view id, ChatFileNote& note) {
  chat.updated = nowUnix();
  maskLocked(chat);
  std::error_code ec;
  fs::create_directories(chatsDir(), ec);
  const std::string path = chatPath(id);
  auto written = writeJSON(path, chatToJSON(chat));
  if (!written) return fail(written.error().wrap("saving chat " + std::string(id)));
  note.dir = chatsDir();
  note.id = std::string(id);
  note.write = ++store().writes;
  note.head = {std::string(id), chat.title, chat.updated, chat.source};
  // The file's state lets the list tell this write from a later change by someone else. The
  // stat is one call and keeps that state exact (a later writer must wait for this lock).
  if (auto st = statRegularFile(path)) {
    note.stated = true;
    note.file = std::move(*st);
  }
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
  ChatFileNote note;
  {
    std::lock_guard lock(store().mu);
    if (auto saved = saveLocked(chat, chat.id, note); !saved) return saved;
  }
  noteChatFile(note);
  announce(chat.id);
  return {};
}

// `change` runs under the lock by design: the whole point is that no other writer can come in
// between the load and the save. Its contract (header) keeps it to editing the record.
Result<Chat> updateChat(std::string_view id, const std::function<void(Chat&)>& change) {
  ChatFileNote note;
  Result<Chat> chat;
  {
    std::lock_guard lock(store().mu);
    chat = loadLocked(id);
    if (!chat) return chat;
    change(*chat);
    if (auto saved = saveLocked(*chat, id, note); !saved) return fail(saved.error());
  }
  noteChatFile(note);
  announce(id);
  return chat;
}

Result<void> maskSecretInChats(std::string_view id, const std::string& secret,
                               const std::string& mask) {
  if (secret.size() < kMaskedSecretMin || mask.find(secret) != std::string::npos) return {};
  {
    std::lock_guard lock(store().mu);
    auto& masked = store().masked;
    if (std::find(masked.begin(), masked.end(), std::pair(secret, mask)) == masked.end()) {
      masked.emplace_back(secret, mask);
    }
  }
  if (id.empty()) return {};
  auto rewritten = updateChat(id, [](Chat&) {});  // the save masks it
  if (!rewritten) return fail(rewritten.error());
  return {};
}

std::string maskedTitle(const Chat& chat) {
  std::vector<std::pair<std::string, std::string>> masked;
  {
    std::lock_guard lock(store().mu);
    masked = store().masked;
  }
  std::string title = chat.title;
  for (const auto& [secret, mask] : masked) maskTitle(title, chat.messages, secret, mask);
  return title;
}

Result<void> deleteChat(std::string_view id) {
  if (!isChatID(id)) return {};
  ChatFileNote note;
  {
    std::lock_guard lock(store().mu);
    std::error_code ec;
    if (!fs::remove(chatPath(id), ec)) {
      if (!ec || ec == std::errc::no_such_file_or_directory) return {};
      return fail(Error::io("deleting chat " + std::string(id) + ": " + ec.message()));
    }
    note.dir = chatsDir();
    note.id = std::string(id);
    note.write = ++store().writes;
    note.removed = true;
  }
  noteChatFile(note);
  return {};
}

}  // namespace tavrin
