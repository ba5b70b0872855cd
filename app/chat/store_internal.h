// Between the chat store and the kept chat list (chat_list.cpp): the store tells the list about
// each chat file it wrote or removed, so the list follows its own writes per chat without
// reading the file again. Only for the chat folder.
#pragma once

#include <cstdint>
#include <string>

#include "chat/scan.h"
#include "platform/dir_files.h"

namespace tavrin {

// One write or removal of chats/<id>.json by the store.
struct ChatFileNote {
  std::string dir;     // the chats folder written in
  std::string id;      // the chat, named as its file is
  uint64_t write = 0;  // the store's write number: later writes have larger ones
  bool removed = false;
  ChatHead head;        // when written: what the list shows of the chat
  bool stated = false;  // when written: `file` holds the file's state after the write
  DirFile file;
};

// Applies a note to the list unless a later write of the same chat was already noted (notes are
// made after the store lock is released, so two of one chat may arrive out of order).
// REQUIRES: the chat store lock is not held (the list lock is taken here).
void noteChatFile(const ChatFileNote& note);

}  // namespace tavrin
