/*
 * Converts chats, messages and tool calls to JSON and back, and writes the chat list, which has no
 * reader here. Writers leave out optional members that hold their default, and readers start from
 * a default record and fill in what they find, so an omitted member comes back as it was. A new
 * stored member therefore needs a line in both directions. Only chatFromJSON can fail; the readers
 * below it accept whatever they get.
 */
#include "chat/chat.h"

namespace tavrin {
namespace {

// Starts from an array, so an empty list gives [] and not null.
Json stringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

Json toolCallToJSON(const ToolCall& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  // Stays a string holding JSON text; it is not parsed into a nested object.
  j["arguments"] = c.arguments;
  return j;
}

// The assignments follow the declared order of the members, which chat.h promises for the output;
// put a new one in its place there.
Json messageToJSON(const Message& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["role"] = m.role;
  j["content"] = m.content;
  if (!m.reasoning.empty()) j["reasoning"] = m.reasoning;
  if (!m.images.empty()) j["images"] = stringList(m.images);
  if (!m.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : m.tool_calls) calls.push_back(toolCallToJSON(c));
    j["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) j["tool_call_id"] = m.tool_call_id;
  if (!m.tool_name.empty()) j["tool_name"] = m.tool_name;
  // Tests whether a value is set, not the value itself, so a failed tool is written as false and
  // only an unknown result is left out.
  if (m.tool_ok.has_value()) j["tool_ok"] = *m.tool_ok;
  if (!m.file.empty()) j["file"] = m.file;
  if (!m.files.empty()) j["files"] = stringList(m.files);
  if (m.rating != 0) j["rating"] = m.rating;
  if (!m.project.empty()) j["project"] = m.project;
  j["time"] = m.time;
  if (!m.stats.empty()) j["stats"] = mapToJSON(m.stats);
  if (!m.note.empty()) j["note"] = m.note;
  return j;
}

Json chatToJSON(const Chat& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["title"] = c.title;
  j["created"] = c.created;
  j["updated"] = c.updated;
  Json msgs = Json::array();
  for (const auto& m : c.messages) msgs.push_back(messageToJSON(m));
  // Written even when empty, unlike the optional members below.
  j["messages"] = std::move(msgs);
  if (!c.allowed.empty()) j["allowed"] = mapToJSON(c.allowed);
  if (!c.source.empty()) j["source"] = c.source;
  if (!c.edition.empty()) j["edition"] = c.edition;
  if (!c.summary.empty()) j["summary"] = c.summary;
  if (c.summary_upto != 0) j["summary_upto"] = c.summary_upto;
  if (!c.ctx.empty()) j["ctx"] = c.ctx;
  if (!c.ctx_ed.empty()) j["ctx_ed"] = c.ctx_ed;
  return j;
}

// Keeps the order of `list`, so sorting is up to the caller.
Json chatListToJSON(const std::vector<ChatSummary>& list) {
  Json a = Json::array();
  for (const auto& s : list) {
    Json j = Json::object();
    j["id"] = s.id;
    j["title"] = s.title;
    j["updated"] = s.updated;
    a.push_back(std::move(j));
  }
  return a;
}

ToolCall toolCallFromJSON(const Json& j) {
  ToolCall c;
  readString(j, "id", c.id);
  readString(j, "name", c.name);
  readString(j, "arguments", c.arguments);
  return c;
}

// Nothing is required: an empty object gives a message with empty texts, rating 0 and time 0.
Message messageFromJSON(const Json& j) {
  Message m;
  readString(j, "id", m.id);
  readString(j, "role", m.role);
  readString(j, "content", m.content);
  readString(j, "reasoning", m.reasoning);
  readStrings(j, "images", m.images);
  forEachObject(j, "tool_calls",
                [&](const Json& e) { m.tool_calls.push_back(toolCallFromJSON(e)); });
  readString(j, "tool_call_id", m.tool_call_id);
  readString(j, "tool_name", m.tool_name);
  // `ok` has no initial value and is used only when readBool reports that it read one. Otherwise
  // tool_ok stays unset, which keeps "unknown" apart from false.
  if (bool ok; readBool(j, "tool_ok", ok)) m.tool_ok = ok;
  readString(j, "file", m.file);
  readStrings(j, "files", m.files);
  readInt(j, "rating", m.rating);
  readString(j, "project", m.project);
  readInt(j, "time", m.time);
  // Values are kept as Json of whatever type they have. Stats that are absent or not an object
  // leave the map empty.
  if (const Json* s = member(j, "stats"); s && s->is_object()) {
    for (auto it = s->begin(); it != s->end(); ++it) m.stats[it.key()] = it.value();
  }
  readString(j, "note", m.note);
  return m;
}

// Both checks come before any decoding, so a failure never yields a partly filled chat. Once they
// pass, a wrongly typed member is no longer an error: a "created" that holds text leaves 0.
Result<Chat> chatFromJSON(const Json& j) {
  if (!j.is_object()) return fail(Error::invalid("chat is not a JSON object"));
  // Messages that are not a list would all be lost at the next save: such a chat is broken.
  if (const Json* msgs = member(j, "messages"); msgs && !msgs->is_null() && !msgs->is_array()) {
    return fail(Error::invalid("chat messages are not a list"));
  }
  Chat c;
  readString(j, "id", c.id);
  readString(j, "title", c.title);
  readInt(j, "created", c.created);
  readInt(j, "updated", c.updated);
  // Keeps the stored order, but elements that are not objects are skipped: [1, {}] gives one
  // message, so positions can shift against the stored list.
  forEachObject(j, "messages", [&](const Json& e) { c.messages.push_back(messageFromJSON(e)); });
  readBoolMap(j, "allowed", c.allowed);
  readString(j, "source", c.source);
  readString(j, "edition", c.edition);
  readString(j, "summary", c.summary);
  readInt(j, "summary_upto", c.summary_upto);
  readString(j, "ctx", c.ctx);
  readString(j, "ctx_ed", c.ctx_ed);
  return c;
}

}  // namespace tavrin
