// The chat store: one JSON file per chat, chats/<id>.json in the data directory.
// loadChat, saveChat, updateChat and deleteChat each run whole under one store lock, so no reader
// sees a half-written chat and two writes never interleave; listChats never takes that lock. A
// writer that changes an existing chat uses updateChat, whose load-change-save is one step under
// that lock, so concurrent writers (turns, renames, ratings, compaction, mission posts) never lose
// each other's change. Chat ids must be plain ids (isChatID); anything else names no file, so no id
// can reach a path outside the chats folder. Each successful save or update
// broadcasts "chat_updated" {"id"} to the open pages. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chat/chat.h"

namespace tavrin {

// True for 1 to 128 bytes of ASCII letters, digits, '-' and '_' (newID gives 16 hex digits).
bool isChatID(std::string_view id);

// Reads chats/<id>.json into a new record whose id is `id` (an `id` member that differs is not
// used); `allowed` is empty when the file has none. The file is read as readStoredFile reads it,
// up to kChatFileLimit (256 MiB). A chat that cannot be loaded is never written over: updateChat
// fails on it too.
// Errors: kInvalidArgument for an id that is not a plain id or a file that chatFromJSON refuses
// (not JSON, not an object, messages that are not a list), kNotFound for a missing
// file, kTooLarge over the limit, kIO for anything but a regular file and other read failures.
[[nodiscard]] Result<Chat> loadChat(std::string_view id);

// Sets `chat.updated` to now (on the caller's record) and writes the whole file atomically. Use
// it to create a chat; to change a stored one, use updateChat. The last writer wins.
// Errors: kInvalidArgument for a bad id (nothing written), or the write error; the stored file
// is then unchanged.
[[nodiscard]] Result<void> saveChat(Chat& chat);

// Loads the chat, applies `change`, stamps `updated` and saves it, all under the store lock.
// Returns the saved record. Errors: those of loadChat (then `change` is not called) and the
// write error (then the stored file is unchanged).
// REQUIRES: `change` only edits the record: it must not call the chat store or wait on anything,
// as it runs under the store lock; it must not change the record's id.
[[nodiscard]] Result<Chat> updateChat(std::string_view id,
                                      const std::function<void(Chat&)>& change);

// Every chat of the chats folder except mission chats, newest `updated` first (ties by id), each
// under the id its file name gives, so that every entry listed can be opened and deleted.
// Files that cannot be read or that loadChat would not decode are left out, and so are files
// whose name is not a chat id (with one log line); a missing or unreadable folder gives an empty
// list. Answered from the kept list (chat_list.h): the store's own writes update it per chat, a
// stat of the folder on each call shows files added, removed or replaced by others, and every
// half second each file's inode, time and size are looked at again (a file rewritten in place);
// only new and changed files are read, and of them only the four members the list needs.
std::vector<ChatSummary> listChats();

// Removes chats/<id>.json. A missing file or a bad id does nothing; a removal that fails is an
// error.
Result<void> deleteChat(std::string_view id);

}  // namespace tavrin
