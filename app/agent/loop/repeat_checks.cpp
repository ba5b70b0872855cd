/*
 * Judges replies and tool calls by comparing normalised text, and edits a request or reply where a
 * small model needs help. The repeat checks all go through normText, and the two checks for
 * earlier calls first find where the current reply starts, then collect the ids of matching calls,
 * then look for results under those ids. The task and claim checks are plain pattern matches.
 */
#include "agent/loop/repeat_checks.h"

#include <re2/re2.h>

#include <unordered_set>
#include <vector>

#include "base/unicode_text.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

// The index of the first message of "this reply".
size_t replyStart(const Chat& chat) {
  // The test comes before the decrement, so the unsigned index stops at 0 without wrapping and an
  // empty chat falls through to 0.
  for (size_t i = chat.messages.size(); i-- > 0;) {
    if (chat.messages[i].role == "user") return i;
  }
  return 0;
}

// The ids of the same call (see the header) in this reply.
std::unordered_set<std::string> sameCalls(const Chat& chat, size_t from, std::string_view callID,
                                          std::string_view name, std::string_view arguments) {
  std::unordered_set<std::string> ids;
  std::string want = normText(arguments);
  for (size_t i = from; i < chat.messages.size(); ++i) {
    const Message& m = chat.messages[i];
    if (m.role != "assistant") continue;
    for (const ToolCall& c : m.tool_calls) {
      // Arguments are compared as text, not as parsed JSON: a blank after a colon or another
      // member order makes a different call. Leaving out callID keeps a call from matching itself.
      if (c.name == name && c.id != callID && normText(c.arguments) == want) ids.insert(c.id);
    }
  }
  return ids;
}

}  // namespace

std::string normText(std::string_view text) {
  std::string lower = lowerCase(text);
  std::string out;
  out.reserve(lower.size());
  for (std::string_view field : splitFields(lower)) {
    // The blank goes in only between fields, which leaves none at either end.
    if (!out.empty()) out += ' ';
    out += field;
  }
  return out;
}

bool isRepeat(const Chat& chat, std::string_view reply) {
  std::string d = normText(reply);
  if (d.size() <= 24) return false;
  int seen = 0;
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend() && seen < 8; ++it) {
    // Messages that hold only tool calls are skipped before the count, so they do not use up the
    // window of eight.
    if (it->role != "assistant" || it->content.empty()) continue;
    ++seen;
    std::string m = normText(it->content);
    if (m == d) return true;
    // Containment counts only for long texts, since a short phrase can turn up inside an unrelated
    // answer.
    if (d.size() > 80 && m.size() > 80 &&
        (m.find(d) != std::string::npos || d.find(m) != std::string::npos)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> priorFailure(const Chat& chat, std::string_view callID,
                                        std::string_view name, std::string_view arguments) {
  size_t from = replyStart(chat);
  auto ids = sameCalls(chat, from, callID, name, arguments);
  if (ids.empty()) return std::nullopt;
  // Walking back from the newest message makes the latest failure win. An unset tool_ok equals
  // neither false nor true, so unknown outcomes are passed over.
  for (size_t i = chat.messages.size(); i-- > from;) {
    const Message& m = chat.messages[i];
    if (m.role == "tool" && ids.count(m.tool_call_id) && m.tool_ok == false) return m.content;
  }
  return std::nullopt;
}

bool priorSuccess(const Chat& chat, std::string_view callID, std::string_view name,
                  std::string_view arguments) {
  size_t from = replyStart(chat);
  auto ids = sameCalls(chat, from, callID, name, arguments);
  if (ids.empty()) return false;
  for (size_t i = from; i < chat.messages.size(); ++i) {
    const Message& m = chat.messages[i];
    if (m.role == "tool" && ids.count(m.tool_call_id) && m.tool_ok == true) return true;
  }
  return false;
}

bool isLookAround(std::string_view name, const Args& args) {
  if (name == tool_name::kListDir || name == tool_name::kReadFile ||
      name == tool_name::kSearchFiles)
    return true;
  if (name != tool_name::kRunCommand) return false;
  std::string cmd = lowerCase(trimSpace(args.str("command")));
  for (std::string_view prefix :
       {"dir", "ls", "get-childitem", "gci", "tree", "type ", "cat ", "get-content"}) {
    // There is no word boundary here: "lsof -i" matches "ls", while "category" does not match "cat
    // " because of its blank.
    if (cmd.starts_with(prefix)) return true;
  }
  return false;
}

bool looksLikeTask(std::string_view text) {
  static const RE2 kTaskVerb(
      "(?i)\\b(make|change|set|add|remove|delete|put|switch|turn|update|edit|replace|move|create|"
      "build|fix|rename|swap|use|give|lower|raise|increase|decrease)\\b");
  std::string_view t = trimSpace(text);
  // The empty test must come first, as back() on an empty view is undefined.
  if (t.empty() || t.back() == '?') return false;
  return RE2::PartialMatch(t, kTaskVerb);
}

bool claimsChange(std::string_view answer) {
  // The word boundaries keep "abandoned" from matching "done".
  static const RE2 kClaim(
      "(?i)\\b(done|updated|changed|i've (made|added|changed|updated|set|created|built)|i have "
      "(made|added|changed|updated)|is now|are now|now (blue|red|green|black|white|live)|all "
      "set|applied|it's ready|has been (updated|changed|added|created))\\b");
  return RE2::PartialMatch(answer, kClaim);
}

void attachTurnNote(Json& messages, std::string_view note) {
  std::string_view trimmed = trimSpace(note);
  if (trimmed.empty() || !messages.is_array()) return;
  std::string text =
      "\n\n[Note for this reply only, not from the user — use it, never mention it]\n" +
      std::string(trimmed);
  for (size_t i = messages.size(); i-- > 0;) {
    Json& m = messages[i];
    if (!m.is_object() || !m.contains("role") || m["role"] != "user") continue;
    // A copy, because the message it comes from is overwritten below.
    const Json content = m.contains("content") ? m["content"] : Json();
    Json replaced = Json::object();
    replaced["role"] = "user";
    if (content.is_string()) {
      replaced["content"] = content.get<std::string>() + text;
    } else if (content.is_array()) {
      Json parts = content;
      parts.push_back(Json{{"type", "text"}, {"text", text}});
      replaced["content"] = std::move(parts);
    } else {
      // Content that is neither text nor a list ends the search too: no earlier user message gets
      // the note instead.
      return;
    }
    m = std::move(replaced);
    return;
  }
}

std::string stripPromptLeak(std::string_view reply, std::string_view systemPrompt) {
  if (reply.size() < 40) return std::string(reply);
  std::string out(reply);
  // Removes each reply line that holds the first 50 bytes of one prompt sentence. Captures `out`
  // by reference, so the cuts for all sentences add up.
  auto strip = [&](std::string_view piece) {
    // Leading "-", "•" and blanks, then white space.
    while (true) {
      if (piece.starts_with("-") || piece.starts_with(" ")) {
        piece.remove_prefix(1);
      } else if (piece.starts_with("•")) {
        piece.remove_prefix(std::string_view("•").size());
      } else {
        break;
      }
    }
    piece = trimSpace(piece);
    if (piece.size() < 50) return;
    std::string_view key = piece.substr(0, 50);
    // Each pass erases at least the key it found, so the loop ends. The search starts again from
    // the front because the erase shifts the text.
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key)) {
      size_t lineStart = out.rfind('\n', at);
      lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
      // The key comes from a single prompt line and has no newline, so this finds the end of the
      // line holding it; the newline goes with the line.
      size_t lineEnd = out.find('\n', at + key.size());
      lineEnd = lineEnd == std::string::npos ? out.size() : lineEnd + 1;
      out.erase(lineStart, lineEnd - lineStart);
    }
  };
  size_t lineFrom = 0;
  // A prompt ending in a newline gives one last empty line at lineFrom == size, where substr is
  // still valid; the break below then ends the loop.
  while (lineFrom <= systemPrompt.size()) {
    size_t nl = systemPrompt.find('\n', lineFrom);
    std::string_view line = systemPrompt.substr(
        lineFrom, nl == std::string_view::npos ? std::string_view::npos : nl - lineFrom);
    size_t from = 0;
    while (from < line.size()) {
      size_t dot = line.find(". ", from);
      // The separator stays with the sentence before it, so `from` lands on the next sentence;
      // strip trims the extra blank.
      size_t to = dot == std::string_view::npos ? line.size() : dot + 2;
      strip(line.substr(from, to - from));
      from = to;
    }
    if (nl == std::string_view::npos) break;
    lineFrom = nl + 1;
  }
  return std::string(trimSpace(out));
}

}  // namespace tavrin
