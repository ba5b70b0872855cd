// The stored chat records and their JSON form: Chat (the file chats/<id>.json), Message, ToolCall
// and ChatSummary (one chat-list entry). Members are written in their declared order; optional
// members only when set, as noted per field. Decoding matches member names without regard to
// ASCII case, ignores unknown members, and leaves a wrongly typed member at its default.
// Plain value types and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavrin {

// A tool call inside an assistant message. All members always written.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the call's arguments as JSON text
};

struct Message {
  std::string id;                     // always
  std::string role;                   // always: "user", "assistant" or "tool"
  std::string content;                // always
  std::string reasoning;              // when not empty
  std::vector<std::string> images;    // when not empty: file names in the images folder
  std::vector<ToolCall> tool_calls;   // when not empty
  std::string tool_call_id;           // when not empty
  std::string tool_name;              // when not empty
  std::optional<bool> tool_ok;        // when set: true and false both written; unset = unknown
  std::string file;                   // when not empty
  std::vector<std::string> files;     // when not empty
  int rating = 0;                     // when not 0
  std::string project;                // when not empty
  int64_t time = 0;                   // always, Unix seconds
  std::map<std::string, Json> stats;  // when not empty, keys sorted
  std::string note;                   // when not empty
};

struct Chat {
  std::string id;                       // always
  std::string title;                    // always
  int64_t created = 0;                  // always, Unix seconds
  int64_t updated = 0;                  // always, Unix seconds; set by saveChat
  std::vector<Message> messages;        // always (an empty list when there are none)
  std::map<std::string, bool> allowed;  // when not empty, keys sorted
  std::string source;                   // when not empty: "mission", "auto", "phone"
  std::string edition;                  // when not empty
  std::string summary;                  // when not empty
  int64_t summary_upto = 0;             // when not 0
  std::string ctx;                      // when not empty
  std::string ctx_ed;                   // when not empty
};

// One chat-list entry.
struct ChatSummary {
  std::string id;
  std::string title;
  int64_t updated = 0;
};

Json toolCallToJSON(const ToolCall& c);
Json messageToJSON(const Message& m);
Json chatToJSON(const Chat& c);
// The chat list as a JSON array of {id, title, updated}; an empty list is [] (never null).
Json chatListToJSON(const std::vector<ChatSummary>& list);

// Field-by-field decoding. Non-object elements of lists are skipped.
ToolCall toolCallFromJSON(const Json& j);
Message messageFromJSON(const Json& j);
// Fails with kInvalidArgument when `j` is not a JSON object, or when its messages (absent or null:
// none) are not a list: such a chat would lose its messages at the next save.
[[nodiscard]] Result<Chat> chatFromJSON(const Json& j);

}  // namespace tavrin
