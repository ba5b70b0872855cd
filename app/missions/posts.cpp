#include "missions/posts.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/request/user_first.h"
#include "agent/turn_registry.h"
#include "base/first_line.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "chat/store.h"
#include "missions/books/mission_pace.h"
#include "missions/books/notebook.h"
#include "store/workspace.h"

namespace tavrin {
namespace {

constexpr std::string_view kPostHead = "🤖 **Zivudirad** · ";
constexpr std::string_view kAttach = "📎 ";
constexpr size_t kSaidMax = 120;
constexpr size_t kNoteMax = 300;

struct Posts {
  std::mutex mu;
  // Guarded by mu: chat id -> its posts in the order they were made.
  std::map<std::string, std::vector<Message>, std::less<>> queue;
};

Posts& posts() {
  static auto* p = new Posts();  // never freed: the flusher outlives statics
  return *p;
}

Message newPost(std::string content) {
  Message msg;
  msg.id = newID();
  msg.role = "assistant";
  msg.content = std::move(content);
  msg.time = missionNow();
  return msg;
}

void queuePost(const std::string& chatID, Message msg) {
  Posts& p = posts();
  std::lock_guard lock(p.mu);
  p.queue[chatID].push_back(std::move(msg));
}

std::string_view trimBlanksCR(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The result's lines "📎 <path>" (with something after the marker) are taken out: their text is
// dropped and their paths collected; the line breaks stay.
std::string takeAttachLines(std::string_view result, std::vector<std::string>& files) {
  std::string body;
  body.reserve(result.size());
  size_t pos = 0;
  while (pos <= result.size()) {
    size_t end = result.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = result.size();
    std::string_view line = result.substr(pos, end - pos);
    if (line.size() > kAttach.size() && line.starts_with(kAttach)) {
      std::string_view path = trimBlanksCR(line.substr(kAttach.size()));
      if (!path.empty()) files.emplace_back(path);
    } else {
      body.append(line);
    }
    if (last) break;
    body += '\n';
    pos = end + 1;
  }
  return body;
}

constexpr size_t kPostErrorMax = 200;
constexpr std::string_view kErrorMark = "error: ";

// Whether `clause` ends in a blank and a three-digit status ("brain error 500").
bool endsInStatus(std::string_view clause) {
  if (clause.size() < 4 || clause[clause.size() - 4] != ' ') return false;
  for (char c : clause.substr(clause.size() - 3)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Where the clause ending at `at` starts: after the last ": " before it, or 0.
size_t clauseStart(std::string_view text, size_t at) {
  if (at < 2) return 0;
  const size_t colon = text.rfind(": ", at - 2);
  return colon == std::string_view::npos ? 0 : colon + 2;
}

// The `message` of a JSON error answer from `from` on (the first such member, also when the
// answer was cut after it), or "".
std::string jsonErrorMessage(std::string_view text, size_t from) {
  constexpr std::string_view kKey = "\"message\"";
  const size_t key = text.find(kKey, from);
  if (key == std::string_view::npos) return "";
  size_t at = key + kKey.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == ':')) ++at;
  auto value = parseJSON(text.substr(at));
  if (!value || !value->is_string()) return "";
  return std::string(trimSpace(firstLine(value->get<std::string>())));
}

struct Replaced {
  size_t from = 0;
  std::string words;
};

// A request's transport error reads "<METHOD> <url>: <what the client said>". For a refusal or
// a name that does not resolve: where the request part starts (the method, else the clause) and
// its words; nullopt for any other text. `lower` is `text` in lower case.
std::optional<Replaced> transportWords(std::string_view text, std::string_view lower) {
  static constexpr std::string_view kRefused[] = {"failed to connect to",
                                                  "couldn't connect to server",
                                                  "connection refused"};
  static constexpr std::string_view kUnknownName[] = {"could not resolve host",
                                                      "couldn't resolve host"};
  size_t at = std::string_view::npos;
  for (std::string_view m : kRefused) at = std::min(at, lower.find(m));
  const bool refused = at != std::string_view::npos;
  if (!refused) {
    for (std::string_view m : kUnknownName) at = std::min(at, lower.find(m));
    if (at == std::string_view::npos) return std::nullopt;
  }
  size_t from = clauseStart(text, at);
  std::string host;
  if (size_t scheme = lower.rfind("://", at); scheme != std::string_view::npos) {
    size_t h = scheme + 3, end = h;
    const char stop = h < text.size() && text[h] == '[' ? ']' : ':';
    while (end < text.size() && text[end] != '/' && text[end] != stop && text[end] != ' ') ++end;
    if (stop == ']' && end < text.size()) ++end;
    host = lowerASCII(text.substr(h, end - h));
    size_t start = scheme;
    while (start > 0 && lower[start - 1] >= 'a' && lower[start - 1] <= 'z') --start;
    // The method word before the address.
    if (start > 1 && text[start - 1] == ' ') {
      size_t w = start - 1;
      while (w > 0 && text[w - 1] >= 'A' && text[w - 1] <= 'Z') --w;
      if (w < start - 1) start = w;
    }
    from = std::min(from, start);
  }
  if (!refused) return Replaced{from, "the PC seems offline"};
  const bool here = host.empty() || host == "localhost" || host.starts_with("127.") ||
                    host == "[::1]" || host == "0.0.0.0";
  return Replaced{from, here ? "the brain isn't answering" : host + " isn't answering"};
}

}  // namespace

std::string postedError(std::string_view failure) {
  // "error: " marks a refusal for the model; the owner reads what follows it.
  if (failure.starts_with(kErrorMark)) failure.remove_prefix(kErrorMark.size());
  std::string text(failure);
  if (auto r = transportWords(text, lowerASCII(text))) {
    text = text.substr(0, r->from) + r->words;
  } else if (size_t open = text.find('{'); open != std::string::npos) {
    if (std::string message = jsonErrorMessage(text, open); !message.empty()) {
      // "brain error 500: {...}" gives way to the message whole; other words before it stay.
      size_t from = open;
      if (open >= 2 && text.compare(open - 2, 2, ": ") == 0) {
        const size_t clause = clauseStart(text, open - 2);
        if (endsInStatus(std::string_view(text).substr(clause, open - 2 - clause))) from = clause;
      }
      text = text.substr(0, from) + message;
    }
  }
  return cutText(firstLine(text), kPostErrorMax);
}

bool missionPost(const Mission& m, std::string_view text) {
  if (m.chat.empty()) return true;
  queuePost(m.chat, newPost(std::string(kPostHead) + std::string(text)));
  flushPosts();
  return true;
}

void missionPostResult(const Mission& m, std::string_view heading, std::string_view result) {
  if (m.chat.empty()) return;
  std::vector<std::string> files;
  std::string body = cutText(trimSpace(takeAttachLines(result, files)), kPostBodyMax);
  Message msg = newPost(std::string(kPostHead) + std::string(heading) + "\n\n" + body);
  if (!files.empty()) {
    msg.file = files.front();
    msg.project = projectOf(files.front()).project;
    msg.files = std::move(files);
  }
  queuePost(m.chat, std::move(msg));
  flushPosts();
}

void flushPosts() {
  Posts& p = posts();
  std::lock_guard lock(p.mu);
  {
    for (auto it = p.queue.begin(); it != p.queue.end();) {
      if (it->second.empty()) {
        it = p.queue.erase(it);
        continue;
      }
      if (chatBusy(it->first)) {
        ++it;
        continue;
      }
      auto saved = updateChat(it->first, [&](Chat& c) {
        for (Message& msg : it->second) c.messages.push_back(std::move(msg));
      });
      // The store announces the saved chat ("chat_updated").
      if (!saved) {
        logf("[missions] posts for chat {} dropped: {}", quoteQ(it->first),
             saved.error().message());
      }
      it = p.queue.erase(it);
    }
  }
}

void startPostFlusher(const Context& ctx) {
  startThread([ctx] {
    while (sleepFor(ctx, missionPace().postFlush)) flushPosts();
  }).detach();
}

std::optional<Mission> ownerIdea(const std::string& chatID, const std::string& text) {
  const auto active = [](const Mission& m) {
    return m.status == MissionStatus::kRunning || m.status == MissionStatus::kPlanning ||
           m.status == MissionStatus::kPaused;
  };
  std::string id;
  for (const Mission& m : listMissions()) {
    if (m.chat == chatID && active(m)) {
      id = m.id;
      break;
    }
  }
  if (id.empty()) return std::nullopt;

  const std::string idea = cutText(trimSpace(text), kIdeaMax);
  bool taken = false;
  auto saved = updateMissionIf(id, [&](Mission& m) {
    // Read again under the lock: it may have stopped or moved meanwhile.
    if (m.chat != chatID || !active(m)) return false;
    m.ideas.push_back({.time = missionNow(), .text = idea});
    if (m.ideas.size() > kIdeasKept) {
      m.ideas.erase(m.ideas.begin(), m.ideas.end() - static_cast<ptrdiff_t>(kIdeasKept));
    }
    if (m.status == MissionStatus::kPaused && m.autopilot) {
      m.status = MissionStatus::kRunning;
      m.fails = 0;
    }
    m.logf("Owner said: {}", cutText(text, kSaidMax));
    taken = true;
    return true;
  });
  if (saved && taken && !saved->name.empty() && saved->name != "." && saved->name != ".." &&
      saved->name.find('/') == std::string::npos) {
    appendNote((std::filesystem::path(projectsRoot()) / saved->name).string(),
               "Owner idea: " + cutText(text, kNoteMax));
  }
  missionWake().trySend(true);
  if (!saved || !taken) return std::nullopt;
  return std::move(*saved);
}

void resetPostsForTest() {
  Posts& p = posts();
  std::lock_guard lock(p.mu);
  p.queue.clear();
}

}  // namespace tavrin
