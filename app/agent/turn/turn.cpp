#include "agent/turn/turn.h"

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "agent/agent_hooks.h"
#include "agent/instant/instant_math.h"
#include "agent/instant/recipes.h"
#include "agent/loop/run_agent.h"
#include "agent/request/user_first.h"
#include "agent/turn_registry.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "chat/chat_list.h"
#include "chat/image_store.h"
#include "chat/store.h"
#include "chat/title.h"
#include "http/event_hub.h"
#include "platform/os.h"
#include "runtime/catalog/editions.h"
#include "runtime/engine/prompt_cache.h"
#include "store/settings.h"

namespace tavrin {
namespace {

// What the program and the tests set: read under the mutex, called outside it.
struct Hooks {
  std::mutex mu;
  // Guarded by mu:
  TurnBody bodyForTest;
  std::function<void(const std::string&)> startHoldForTest;
};

Hooks& hooks() {
  static auto* h = new Hooks();  // never freed: turn threads outlive statics
  return *h;
}

// Turn tasks started and not yet ended (their last step, the memory trim, included).
std::atomic<int>& liveTasks() {
  static std::atomic<int> n{0};
  return n;
}

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// Tells the open pages which chats are answering, after a user turn starts or ends.
void announceTurns(const Turn& t) {
  if (t.source != "mission") broadcast("turns", runningTurnsJSON());
}

// Holds a chat's place between the busy check and the turn's registration.
class StartingSlot {
 public:
  explicit StartingSlot(std::string chatID) : chatID_(std::move(chatID)) {}
  ~StartingSlot() {
    if (!chatID_.empty()) releaseChatStart(chatID_);
  }
  StartingSlot(const StartingSlot&) = delete;
  StartingSlot& operator=(const StartingSlot&) = delete;

 private:
  std::string chatID_;
};

// Applies the request to the chat: the edition, then the new message or the regenerate cut.
void applyRequest(Chat& chat, const ChatRequest& req, const std::vector<std::string>& images,
                  const std::string& messageID) {
  if (!req.edition.empty() && chat.source != "mission")
    chat.edition = normalizeEdition(req.edition);
  if (req.regenerate) {
    for (size_t i = chat.messages.size(); i-- > 0;) {
      if (chat.messages[i].role == "user") {
        chat.messages.resize(i + 1);
        break;
      }
    }
    return;
  }
  Message m;
  m.id = messageID;
  m.role = "user";
  m.content = req.text;
  m.images = images;
  m.time = nowUnix();
  chat.messages.push_back(std::move(m));
  if (chat.title.empty() || chat.title == "New chat") chat.title = titleFrom(req.text);
}

// A plain sum is answered before the message is saved, so that the message and its answer take
// one durable write; the turn then only shows the answer. Not when the turn would answer another
// way first: a recipe for a new chat's first question.
std::optional<Message> answerBeforeSave(const ChatRequest& req, const Chat& chat, bool hasImages) {
  if (!instantMathAllowed(req.role, req.source, req.regenerate, chat, hasImages)) {
    return std::nullopt;
  }
  std::optional<Message> answer = instantMathAnswer(req.text);
  if (!answer) return std::nullopt;
  const bool firstQuestion = std::none_of(chat.messages.begin(), chat.messages.end(),
                                          [](const Message& m) { return m.role == "user"; });
  if (firstQuestion && instantRecipeFor(recipes(), req.text) != nullptr) return std::nullopt;
  return answer;
}

std::string ownerIdeaNote(const std::string& mission) {
  return fmt::format(
      "\n\nAutopilot is running the {0} business (Projects/{0}) in this chat and keeps working on "
      "its own. The user's message was passed to Zivudirad as a top-priority idea for its next "
      "cycle. Reply like a business partner: acknowledge it in one line, answer any question (use "
      "mission_status or the project files if needed), and if it's quick, do it now with the brand "
      "tools. Never ask them to prompt you again — Zivudirad continues by itself.",
      mission);
}

// The finisher: always runs after the turn's work, whatever happened in it.
void finishTurn(const std::shared_ptr<Turn>& t, bool counted,
                const std::optional<std::string>& crash) {
  if (counted) onUserTurn(false);
  if (crash) {
    logf("[loop] turn {} crashed: {}", t->id, *crash);
    Json e = turnEvent("error");
    e["text"] = "internal error: " + *crash;
    t->send(std::move(e));
  }
  t->send(turnEvent("done"));
  // Cancelled and marked ended before the channel closes: a reader that saw the end finds the
  // chat free.
  t->cancel();
  markTurnEnded(t->id);
  announceTurns(*t);
  t->events().close();
}

void runTurnTask(const std::shared_ptr<Turn>& t, Chat chat, const std::string& mode, bool counted,
                 const TurnBody& body) {
  std::optional<std::string> crash;
  try {
    if (body) {
      body(*t, chat, mode);
    } else {
      runAgent(*t, chat, mode);
    }
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "unknown exception";
  }
  // A long chat's copies go now and their pages back, before the end is sent: a reader that saw
  // the end finds the memory the turn used already given back.
  chat = Chat();
  releaseFreeMemory();
  finishTurn(t, counted, crash);
}

}  // namespace

ChatRequest chatRequestFromJSON(const Json& j) {
  ChatRequest r;
  readString(j, "chat_id", r.chat_id);
  readString(j, "text", r.text);
  readStrings(j, "images", r.images);
  readString(j, "mode", r.mode);
  readBool(j, "regenerate", r.regenerate);
  readString(j, "edition", r.edition);
  return r;
}

Result<StartedTurn> startTurn(ChatRequest req) {
  Hooks& h = hooks();
  const bool existing = !req.chat_id.empty();
  std::optional<StartingSlot> slot;
  if (existing) {
    if (!claimChatStart(req.chat_id)) return fail(Error::conflict("chat is busy"));
    slot.emplace(req.chat_id);
  }

  // The chat.
  Chat chat;
  if (existing) {
    auto loaded = loadChat(req.chat_id);
    if (!loaded) {
      if (!loaded.error().is(ErrorCode::kNotFound) &&
          !loaded.error().is(ErrorCode::kInvalidArgument)) {
        logf("[loop] loading chat {}: {}", quoteQ(req.chat_id), loaded.error().message());
      }
      return fail(Error::notFound("chat not found"));
    }
    chat = std::move(*loaded);
  } else {
    chat.id = newID();
    chat.created = nowUnix();
    chat.title = req.title.empty() ? titleFrom(req.text) : req.title;
    chat.source = req.source;
    chat.edition = normalizeEdition(req.edition);
  }

  // A regenerate needs a message of the user's to answer again.
  if (req.regenerate && std::none_of(chat.messages.begin(), chat.messages.end(),
                                     [](const Message& m) { return m.role == "user"; })) {
    return fail(Error::invalid("nothing to regenerate: the chat has no message yet"));
  }

  // The message (with its images saved first), then the chat saved.
  std::vector<std::string> images;
  if (!req.regenerate) {
    for (const std::string& url : req.images) {
      if (auto name = saveImage(url)) images.push_back(std::move(*name));
    }
  }
  const std::string messageID = newID();
  const std::optional<Message> answer = answerBeforeSave(req, chat, !images.empty());
  auto change = [&](Chat& c) {
    applyRequest(c, req, images, messageID);
    if (answer) c.messages.push_back(*answer);
  };
  if (existing) {
    // Load-change-save in one step: a rename or a post meanwhile is kept.
    auto saved = updateChat(chat.id, change);
    if (!saved) {
      if (saved.error().is(ErrorCode::kNotFound)) return fail(Error::notFound("chat not found"));
      return fail(saved.error().wrap("saving chat"));
    }
    chat = std::move(*saved);
  } else {
    change(chat);
    if (auto saved = saveChat(chat); !saved) return fail(saved.error().wrap("saving chat"));
  }

  {
    std::function<void(const std::string&)> hold;
    {
      std::lock_guard lock(h.mu);
      hold = h.startHoldForTest;
    }
    if (hold) hold(chat.id);
  }

  // A mission that reports to this chat takes the message as the owner's idea.
  std::string extra = req.extra;
  if (req.source != "mission" && req.source != "auto" && !req.regenerate &&
      !trimSpace(req.text).empty()) {
    if (const OwnerIdeaHook hook = agentHooks().ownerIdea) {
      if (auto mission = hook(chat.id, req.text)) extra += ownerIdeaNote(*mission);
    }
  }

  // The turn's context and record.
  WithCancel scope = withCancel(Context::background());
  Context ctx = withValue(scope.ctx, slotOwnerKey(), std::make_shared<std::string>(chat.id));
  if (req.source == "mission") ctx = withBgMark(ctx);
  auto turn = std::make_shared<Turn>(WithCancel{ctx, scope.cancel},
                                     TurnOptions{.chatID = chat.id,
                                                 .role = req.role,
                                                 .extra = std::move(extra),
                                                 .source = req.source,
                                                 .regen = req.regenerate,
                                                 .storedAnswer = answer ? answer->id : ""});
  TurnBody body;
  {
    std::lock_guard lock(h.mu);
    body = h.bodyForTest;
  }
  registerTurn(turn);
  // The live turn keeps the chat busy from here on.
  slot.reset();

  // Mode, the user-turn count, the work.
  std::string mode = req.mode.empty() ? getSettings().think_mode : req.mode;
  const bool counted = req.source != "mission";
  if (counted) onUserTurn(true);
  try {
    liveTasks().fetch_add(1);
    startThread([turn, chat, mode, counted, body = std::move(body)]() mutable {
      runTurnTask(turn, chat, mode, counted, body);
      turn.reset();
      chat = Chat();
      body = nullptr;
      liveTasks().fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    liveTasks().fetch_sub(1);
    if (counted) onUserTurn(false);
    turn->events().close();
    turn->cancel();
    removeTurn(turn->id);
    return fail(Error::unavailable(fmt::format("starting the turn: {}", e.what())));
  }
  announceTurns(*turn);

  // Every open page sees the chat list with this chat at its place.
  broadcastEncoded("chats", *encodedChatList());
  return StartedTurn{turn, std::move(chat)};
}

TurnReply runTurnSync(const Context& ctx, ChatRequest request) {
  auto started = startTurn(std::move(request));
  if (!started) return {.error = started.error()};
  std::shared_ptr<Turn> turn = started->turn;
  DoneWatch watch = ctx.onDone([turn] { turn->cancel(); });
  std::string text;
  std::optional<std::string> errorText;
  while (std::optional<Json> ev = turn->events().recv()) {
    std::string type, s;
    readString(*ev, "type", type);
    if (type == "assistant_start") {
      text.clear();
    } else if (type == "content") {
      if (readString(*ev, "delta", s)) text += s;
    } else if (type == "error") {
      if (readString(*ev, "text", s)) errorText = s;
    }
  }
  watch.reset();
  TurnReply reply{.text = std::string(trimSpace(text)), .chatID = turn->chatID};
  if (errorText && reply.text.empty()) reply.error = Error(ErrorCode::kUnknown, *errorText);
  return reply;
}

void setTurnBodyForTest(TurnBody body) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  h.bodyForTest = std::move(body);
}

void setTurnStartHoldForTest(std::function<void(const std::string&)> hold) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  h.startHoldForTest = std::move(hold);
}

int turnTasksRunningForTest() { return liveTasks().load(); }

}  // namespace tavrin
