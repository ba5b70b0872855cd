// titleFrom: the chat title made from a chat's first message. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// Collapses every run of white space to one space, trims the ends and masks store credentials
// (maskStoreKeys). A blank result is
// "New chat"; up to 48 characters it is the title as it is. A longer one is cut to its first 48
// characters, further back to its last space when that space lies past byte 24, and gets "…".
std::string titleFrom(std::string_view text);

}  // namespace tavrin
