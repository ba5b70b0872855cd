// scanChatHead: reads the four chat-list members (id, title, updated, source) of a chat file
// without building the whole document. The text is still checked to be one well-formed JSON
// value (strings, escapes, UTF-8, numbers, nesting up to kMaxJSONDepth), so a file the full
// decoder would reject is rejected here too; data after the first value is ignored, as parseJSON
// does. Member names match as in the JSON module: an exact name first, else without regard to
// ASCII case.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

struct ChatHead {
  std::string id;
  std::string title;
  int64_t updated = 0;
  std::string source;
};

// Fails with kInvalidArgument when the text is not well-formed JSON, its value is not an object, or
// its messages are neither null nor a list (as chatFromJSON). A member of the wrong
// type leaves that field at its default.
[[nodiscard]] Result<ChatHead> scanChatHead(std::string_view text);

}  // namespace tavrin
