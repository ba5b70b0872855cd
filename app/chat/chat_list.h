// The chat list as GET /api/chats answers it, kept between requests: encodedChatList gives the
// compact JSON text of listChats, encoded once and shared until a chat changes.
// Thread-safe.
#pragma once

#include <memory>
#include <string>

namespace tavrin {

// The chat list (listChats) as compact JSON, `[]` when there are none. The same text object is
// returned while no chat changed; callers must not change it.
std::shared_ptr<const std::string> encodedChatList();

}  // namespace tavrin
