// Identifiers for chats, messages, memory items and the other stored records.
// Thread-safe.
#pragma once

#include <string>

namespace tavrin {

// 16 lowercase hexadecimal characters made from 8 bytes of the system's cryptographic random
// source, two characters per byte, high half first.
std::string newID();

}  // namespace tavrin
