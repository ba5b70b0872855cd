/*
 * Stores a rating in its chat, passes it on to the answer memory, the failure log and the lessons,
 * and builds training lines from liked chats. rateMessage first checks a loaded copy, so that a
 * rating without a target writes nothing, then makes the change inside updateChat and copies out
 * what the later steps need. Those stores are fed only after the save has succeeded. exportDataset
 * loads each listed chat and appends what datasetLine makes of it, which is empty for a chat that
 * does not qualify.
 */
#include "agent/upkeep/ratings.h"

#include <algorithm>
#include <optional>

#include "agent/instant/answer_memory.h"
#include "agent/request/lessons.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "chat/store.h"

namespace tavrin {
namespace {

constexpr const char* kDatasetSystem =
    "You are Tavrin, a personal AI that runs entirely on the user's own PC.";

// What the rating needs of the rated message, copied out of the store's lock.
struct Rated {
  std::string content;
  std::optional<std::string> question;  // the nearest earlier user message
};

// Sets the rating and finds the question by walking back from the message before it: in u1, a1,
// u2, a2 a rating of a2 finds u2. A rated first message has no question. Empty when the id is not
// in the chat.
std::optional<Rated> applyRating(Chat& chat, std::string_view msgID, int rating) {
  for (size_t i = 0; i < chat.messages.size(); ++i) {
    Message& m = chat.messages[i];
    if (m.id != msgID) continue;
    m.rating = rating;
    Rated r{m.content, std::nullopt};
    for (size_t j = i; j-- > 0;) {
      if (chat.messages[j].role == "user") {
        r.question = chat.messages[j].content;
        break;
      }
    }
    return r;
  }
  return std::nullopt;
}

bool holdsMessage(const Chat& chat, std::string_view msgID) {
  return std::any_of(chat.messages.begin(), chat.messages.end(),
                     [&](const Message& m) { return m.id == msgID; });
}

bool cloudAnswer(const Message& m) {
  // The type is checked before get, which throws on a value that is not a string.
  auto it = m.stats.find("brain");
  return it != m.stats.end() && it->second.is_string() && it->second.get<std::string>() == "boost";
}

Json element(const char* role, const std::string& content) {
  Json e = Json::object();
  e["content"] = content;
  e["role"] = role;
  return e;
}

// The chat's dataset line, or empty when it gives none.
std::string datasetLine(const Chat& chat) {
  bool liked = false;
  for (const Message& m : chat.messages) {
    // Returns from inside the loop, so a dislike or a cloud answer further down overrules a like
    // already seen.
    if (m.rating < 0 || cloudAnswer(m)) return "";
    liked = liked || m.rating > 0;
  }
  if (!liked) return "";
  Json list = Json::array({element("system", kDatasetSystem)});
  for (const Message& m : chat.messages) {
    if (m.role == "user") {
      list.push_back(element("user", m.content));
    } else if (m.role == "assistant" && !m.content.empty() && m.tool_calls.empty()) {
      list.push_back(element("assistant", m.content));
    }
  }
  // The system element counts: a liked answer without a question makes a list of 2 and gives no
  // line.
  if (list.size() <= 2) return "";
  Json line = Json::object();
  line["messages"] = std::move(list);
  return toJSON(line) + "\n";
}

}  // namespace

Result<void> rateMessage(std::string_view chatID, std::string_view msgID, int rating,
                         std::string_view note) {
  auto chat = loadChat(chatID);
  if (!chat) return fail(Error::notFound("not found"));
  // Nothing to rate: the chat is left as it is, its time included.
  if (msgID.empty() || !holdsMessage(*chat, msgID)) return {};
  const int sign = rating > 0 ? 1 : rating < 0 ? -1 : 0;
  std::optional<Rated> rated;
  // The chat may have changed since it was loaded above, so the message is looked up again;
  // `rated` stays empty if it has gone.
  auto saved = updateChat(chatID, [&](Chat& c) { rated = applyRating(c, msgID, sign); });
  if (!saved) {
    if (saved.error().is(ErrorCode::kNotFound)) return fail(Error::notFound("not found"));
    return fail(saved.error().wrap("saving the rating"));
  }
  if (!rated) return {};
  // A rating of 0 takes neither branch: the mark in the chat is cleared, but what was remembered
  // or learned stays.
  if (sign > 0 && rated->question) {
    rememberAnswer(*rated->question, rated->content, "liked", msgID);
  } else if (sign < 0) {
    forgetAnswer(msgID);
    recordFailure("user-feedback", rated->question ? cutText(*rated->question, 300) : "",
                  "The user disliked this answer: " + cutText(rated->content, 300) +
                      " — their note: " + std::string(note));
    if (!trimSpace(note).empty()) {
      // The rating is saved; the note as a lesson is not, and the owner is told so.
      if (auto added = addLessons({std::string(note)}, "feedback"); !added) {
        return fail(added.error());
      }
    }
  }
  return {};
}

std::string exportDataset() {
  std::string out;
  for (const ChatSummary& s : listChats()) {
    auto chat = loadChat(s.id);
    if (chat) out += datasetLine(*chat);
  }
  return out;
}

}  // namespace tavrin
