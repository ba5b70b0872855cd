/*
 * Turns a stored chat into the message list of a model request and keeps that list within a token
 * budget. buildMessages skips the summarised part, leaves out tool calls and results without a
 * partner, and converts the rest to JSON. It then shrinks old messages in stages, dropping whole
 * exchanges last, with approxTokens and messageBudget supplying the two sides of the comparison.
 * The system message is written at the end, when it is known whether anything was dropped. The
 * user-note functions are separate: one changes the chat in memory, another carries that change to
 * the stored chat.
 */
#include "agent/request/messages.h"

#include <fmt/format.h>

#include <map>
#include <unordered_set>
#include <vector>

#include "base/unicode_text.h"
#include "chat/store.h"
#include "tools/args.h"

namespace tavrin {
namespace {

// Counts messages, not pictures: a message with several images uses one of the three places.
constexpr size_t kPictureMessages = 3;
constexpr const char* kNoteHead =
    "\n\n[Tavrin's note on this message — not from the user; use it, never mention it]\n";
constexpr const char* kTrimmedNote =
    "\n\n(Earlier parts of this conversation were trimmed to fit memory.)";

std::string withNote(const Message& m, std::string text) {
  if (!trimSpace(m.note).empty()) text += kNoteHead + m.note;
  return text;
}

Json userMessage(const Message& m, bool pictures, const BuildOptions& o) {
  Json out = Json::object();
  out["role"] = "user";
  if (pictures) {
    Json parts = Json::array();
    for (const std::string& name : m.images) {
      std::string url = o.imageURL ? o.imageURL(name) : "";
      // An image without a URL is left out silently. The text part below is added in any case, so
      // the content is never an empty array.
      if (url.empty()) continue;
      parts.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}});
    }
    parts.push_back(Json{{"type", "text"}, {"text", withNote(m, m.content)}});
    out["content"] = std::move(parts);
    return out;
  }
  std::string text =
      m.images.empty()
          ? m.content
          : fmt::format("[{} image(s) attached earlier]\n", m.images.size()) + m.content;
  out["content"] = withNote(m, std::move(text));
  return out;
}

// The length of a string as toJSON writes it, for valid UTF-8 (an invalid byte counts as one).
size_t stringLength(const std::string& s) {
  // Starts at 2 for the quotes. For example a<b gives 2 + 1 + 6 + 1 = 10, because "<" is written
  // as a six-character escape.
  size_t n = 2;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      n += 6;
    } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 take three bytes in UTF-8 but are written as a six-character escape; the
      // other two bytes are skipped so they are not counted again.
      n += 6;
      i += 2;
    } else {
      ++n;
    }
  }
  return n;
}

// The length of toJSON(v) without writing it: the estimates run over every message several
// times per request.
size_t encodedLength(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return stringLength(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      // Two brackets and a comma between neighbours: [1,2,3] is 2 + 2 + 3 = 7. The empty case is
      // separate because size() - 1 would wrap around.
      size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
      for (const Json& e : v) n += encodedLength(e);
      return n;
    }
    case Json::value_t::object: {
      size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
      for (auto it = v.begin(); it != v.end(); ++it) {
        n += stringLength(it.key()) + 1 + encodedLength(it.value());
      }
      return n;
    }
    default:
      // Numbers, booleans and null are short, so they are simply encoded and measured.
      return toJSON(v).size();
  }
}

Json toolCallJSON(const ToolCall& c) {
  Json fn = Json::object();
  fn["name"] = c.name;
  fn["arguments"] = c.arguments;
  Json j = Json::object();
  j["id"] = c.id;
  j["type"] = "function";
  j["function"] = std::move(fn);
  return j;
}

// The first `n` bytes of a tool message's content and `marker`, when it is longer than `n`.
bool cutToolContent(Json& m, size_t n, std::string_view marker) {
  if (m["role"] != "tool") return false;
  Json& c = m["content"];
  if (!c.is_string()) return false;
  const std::string& text = c.get_ref<const std::string&>();
  if (text.size() <= n) return false;
  // `text` refers into `c`; the right side is complete as a new string before the assignment
  // replaces what it refers to.
  c = text.substr(0, n) + std::string(marker);
  return true;
}

// Arguments over 400 bytes become a note with the few members later steps look for.
bool trimArguments(Json& m) {
  if (m["role"] != "assistant" || !m.contains("tool_calls")) return false;
  bool changed = false;
  for (Json& call : m["tool_calls"]) {
    Json& args = call["function"]["arguments"];
    if (!args.is_string() || args.get_ref<const std::string&>().size() <= 400) continue;
    // The replacement is again a JSON object in string form, so the call's arguments still parse.
    // Arguments that cannot be parsed leave only the note.
    std::map<std::string, Json> kept{{"note", Json("arguments trimmed to save memory")}};
    if (auto parsed = parseArgs(args.get_ref<const std::string&>())) {
      for (const char* key : {"path", "project", "name", "theme", "idea"}) {
        if (parsed->has(key)) kept[key] = parsed->json()[key];
      }
    }
    args = toJSON(mapToJSON(kept));
    changed = true;
  }
  return changed;
}

}  // namespace

int64_t approxTokens(const Json& message) {
  // Counts one token for three encoded bytes. The length is computed rather than encoded, so this
  // must follow the same escaping as toJSON.
  int64_t n = static_cast<int64_t>(encodedLength(message) / 3);
  auto content = message.find("content");
  if (content != message.end() && content->is_array()) {
    for (const Json& part : *content) {
      if (!part.is_object() || !part.contains("type") || part["type"] != "image_url") continue;
      n += 1100;
      // Takes back what the URL added as text, leaving the flat 1100. An image_url of 300,000
      // encoded bytes added 100,000 above, and the same 100,000 goes off here.
      if (part.contains("image_url"))
        n -= static_cast<int64_t>(toJSON(part["image_url"]).size() / 3);
    }
  }
  return n;
}

int64_t toolTokens(const Json& tools) { return static_cast<int64_t>(encodedLength(tools) / 3); }

int64_t messageBudget(int64_t nCtx, size_t systemPromptBytes, int64_t toolTokens, int trim) {
  // With an unknown context size and trim 0 this gives 16384 * 0.72 = 11796. A system prompt of
  // 6000 bytes takes 2000 and tools of 3000 tokens leave 6796. A positive trim starts from 8192
  // instead.
  double ctx = nCtx > 0 ? static_cast<double>(nCtx) : 16384.0;
  int64_t budget = static_cast<int64_t>(ctx * (trim > 0 ? 0.5 : 0.72));
  budget -= static_cast<int64_t>(systemPromptBytes / 3);
  budget -= toolTokens;
  // The floor also covers a prompt and tools larger than the whole share, where the difference
  // would be negative.
  return budget < 1200 ? 1200 : budget;
}

Json withContextBlock(Json messages, std::string_view block) {
  if (!messages.is_array()) messages = Json::array();
  if (!messages.empty() && messages[0].is_object() && messages[0].contains("role") &&
      messages[0]["role"] == "user" && messages[0].contains("content")) {
    // The block joins an existing first user message, so the list does not begin with two user
    // messages in a row.
    Json& content = messages[0]["content"];
    if (content.is_string()) {
      content = std::string(block) + content.get<std::string>();
      return messages;
    }
    if (content.is_array()) {
      Json parts = Json::array();
      parts.push_back(Json{{"type", "text"}, {"text", std::string(block)}});
      for (Json& p : content) parts.push_back(std::move(p));
      content = std::move(parts);
      return messages;
    }
  }
  // Reached when the list is empty, starts with another role, or has a first content that is
  // neither string nor array. The block then stands alone, so its surrounding blank lines are
  // trimmed.
  Json first = Json::object();
  first["role"] = "user";
  first["content"] = std::string(trimSpace(block));
  messages.insert(messages.begin(), std::move(first));
  return messages;
}

Json buildMessages(const Chat& chat, std::string_view systemPrompt, std::string_view contextText,
                   const BuildOptions& o) {
  const auto& all = chat.messages;

  // The newest image messages send their pictures.
  std::vector<bool> pictures(all.size(), false);
  size_t marked = 0;
  for (size_t i = all.size(); i-- > 0 && marked < kPictureMessages;) {
    if (!all[i].images.empty()) {
      pictures[i] = true;
      ++marked;
    }
  }

  // The summarised part of the chat.
  size_t from = 0;
  bool summarised = false;
  // A summary counts only if at least one message remains after it; otherwise it is ignored and
  // the whole chat is used. The cast to a signed type matters for an empty chat, where size() - 1
  // would wrap to a huge number.
  if (!chat.summary.empty() && chat.summary_upto >= 1 &&
      chat.summary_upto <= static_cast<int64_t>(all.size()) - 1) {
    from = static_cast<size_t>(chat.summary_upto);
    summarised = true;
  }

  // Only paired calls and results go out: a stopped or crashed turn can leave a call unanswered,
  // and providers refuse a call without its result (or a result without its call).
  std::unordered_set<std::string_view> answered, called;
  // Two passes: first the ids that have a result, then the calls with such an id. Both begin at
  // `from`, so a result whose call lies in the summarised part is dropped too. The sets hold views
  // into the chat's own strings, which stay unchanged here.
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].role == "tool") answered.insert(all[i].tool_call_id);
  }
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].role != "assistant") continue;
    for (const ToolCall& c : all[i].tool_calls) {
      if (answered.count(c.id)) called.insert(c.id);
    }
  }

  // Each message from the summary on, in the request's form.
  std::vector<Json> list;
  list.reserve(all.size() - from);
  for (size_t i = from; i < all.size(); ++i) {
    const Message& m = all[i];
    if (m.role == "tool") {
      if (!called.count(m.tool_call_id)) continue;
      Json t = Json::object();
      t["role"] = "tool";
      t["tool_call_id"] = m.tool_call_id;
      t["content"] = m.content;
      list.push_back(std::move(t));
    } else if (m.role == "user") {
      list.push_back(userMessage(m, o.vision && pictures[i] && !m.images.empty(), o));
    } else if (m.role == "assistant") {
      Json calls = Json::array();
      for (const ToolCall& c : m.tool_calls) {
        if (called.count(c.id)) calls.push_back(toolCallJSON(c));
      }
      // A turn whose only content was unanswered calls would go out empty, so it is skipped, along
      // with any reasoning it had.
      if (m.content.empty() && calls.empty()) continue;
      Json a = Json::object();
      a["role"] = "assistant";
      a["content"] = m.content;
      if (!m.reasoning.empty()) a["reasoning_content"] = m.reasoning;
      if (!calls.empty()) a["tool_calls"] = std::move(calls);
      list.push_back(std::move(a));
    }
  }

  // The budget, against estimates kept per message and updated as messages change.
  const int64_t budget = messageBudget(o.nCtx, systemPrompt.size(), o.toolTokens, o.trim);
  std::vector<int64_t> est(list.size());
  int64_t total = 0;
  for (size_t i = 0; i < list.size(); ++i) total += est[i] = approxTokens(list[i]);
  size_t start = 0;  // messages before it are dropped
  // Call after each change to list[i]; the later stages compare `total` with the budget without
  // measuring the list again.
  auto reestimate = [&](size_t i) {
    int64_t e = approxTokens(list[i]);
    total += e - est[i];
    est[i] = e;
  };
  // The end index of the messages older than the newest `keep`: of 10 messages with keep 6 it is
  // 4, so 0 to 3 are treated. With no more than `keep` messages it returns start and the loop does
  // nothing.
  auto olderThan = [&](size_t keep) {
    size_t n = list.size() - start;
    return n > keep ? start + (n - keep) : start;
  };

  // Stage 1: older tool output cut to 600 bytes, older reasoning dropped.
  if (total > budget) {
    // The whole older range is treated, even if the total falls under the budget on the way.
    for (size_t i = start, end = olderThan(6); i < end; ++i) {
      bool changed = cutToolContent(list[i], 600, "\n…[older tool output trimmed]");
      changed |= list[i].erase("reasoning_content") > 0;
      if (changed) reestimate(i);
    }
  }
  // Stage 2: older tool output cut to 220 bytes, long arguments replaced by a note.
  if (total > budget) {
    // The total now includes the savings of stage 1. This stage reaches closer to the end, leaving
    // only the newest 4 messages alone, or 2 when trim is positive.
    for (size_t i = start, end = olderThan(o.trim > 0 ? 2 : 4); i < end; ++i) {
      bool changed = cutToolContent(list[i], 220, "\n…[trimmed]");
      changed |= trimArguments(list[i]);
      if (changed) reestimate(i);
    }
  }
  // Dropping the oldest exchanges: everything before the next user message goes.
  bool dropped = false;
  while (total > budget && list.size() - start >= 3) {
    size_t next = start + 1;
    while (next < list.size() && list[next]["role"] != "user") ++next;
    // Stops when the next user message is the last entry or there is none, so the newest message
    // is sent even if the list stays over budget. Starting at a user message also keeps a call and
    // its results together: in user, assistant, tool, user, assistant the first three go at once.
    if (next >= list.size() - 1) break;
    for (size_t i = start; i < next; ++i) total -= est[i];
    start = next;
    dropped = true;
  }

  // The system message (with the context block and the summary), then the messages kept.
  Json messages = Json::array();
  for (size_t i = start; i < list.size(); ++i) messages.push_back(std::move(list[i]));
  Json system = Json::object();
  system["role"] = "system";
  Json out = Json::array();
  // With a context text, the summary and the trimming remark travel in the first user message and
  // the system message stays exactly the given prompt. Without one, both are appended to the
  // system prompt.
  if (!contextText.empty()) {
    std::string block(contextText);
    if (summarised) block += "\n\nEarlier in this conversation (summary):\n" + chat.summary;
    if (dropped) block += kTrimmedNote;
    messages = withContextBlock(std::move(messages),
                                "[Tavrin context — background for you, not written by the user]\n" +
                                    block + "\n[/Tavrin context]\n\n");
    system["content"] = std::string(systemPrompt);
  } else {
    std::string content(systemPrompt);
    if (summarised) content += "\n\n## Earlier in this conversation (summary)\n" + chat.summary;
    if (dropped) content += kTrimmedNote;
    system["content"] = std::move(content);
  }
  out.push_back(std::move(system));
  for (Json& m : messages) out.push_back(std::move(m));
  return out;
}

UserNoteSave applyUserNote(Chat& chat, std::string_view note, bool withContext) {
  Message* last = nullptr;
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it) {
    if (it->role == "user") {
      last = &*it;
      break;
    }
  }
  // The returned record holds copies of all that saveUserNote needs, so the chat object may change
  // or go away before the save.
  UserNoteSave save{.chatID = chat.id, .withContext = withContext};
  // An equal note, or a chat without a user message, leaves noteChanged false and the chat
  // untouched.
  save.noteChanged = last != nullptr && last->note != note;
  if (save.noteChanged) {
    last->note = std::string(note);
    save.note = last->note;
  }
  if (last) save.messageID = last->id;
  if (withContext) {
    save.ctx = chat.ctx;
    save.ctxEd = chat.ctx_ed;
  }
  return save;
}

Result<void> saveUserNote(const UserNoteSave& save) {
  if (!save.needed()) return {};
  // The change is applied to the stored chat, not by writing the caller's copy over it, so only
  // the context fields and one note are touched.
  auto saved = updateChat(save.chatID, [&](Chat& stored) {
    if (save.withContext) {
      stored.ctx = save.ctx;
      stored.ctx_ed = save.ctxEd;
    }
    if (!save.noteChanged) return;
    Message* target = nullptr;
    // Searches from the newest message back. If the id is empty or no longer found, the loop runs
    // out and `target` stays at the last user message.
    for (auto it = stored.messages.rbegin(); it != stored.messages.rend(); ++it) {
      if (it->role != "user") continue;
      if (!target) target = &*it;  // the last user message, unless the id names another
      if (!save.messageID.empty() && it->id == save.messageID) {
        target = &*it;
        break;
      }
    }
    if (target) target->note = save.note;
  });
  if (!saved) return fail(saved.error().wrap("saving the message note"));
  return {};
}

Result<void> setUserNote(Chat& chat, std::string_view note, bool withContext) {
  // The note is set in memory first, so `chat` keeps it even when the save returns an error.
  return saveUserNote(applyUserNote(chat, note, withContext));
}

}  // namespace tavrin
