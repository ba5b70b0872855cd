/*
 * Runs startTurn and runTurnSync with the turn's work replaced by a lambda, then checks the event
 * stream, the saved chat, the busy state and the count of active user turns. The replacement body
 * is process-wide, so a test sets its own before it starts the turn. Reading a turn's events to
 * the end is how a test waits for it: the chat is reloaded and the end state asserted after that.
 * Bodies that must stay running wait on the turn's context for up to an hour, so such a turn has
 * to be cancelled before its events are drained.
 */
#include "agent/turn/turn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "agent/agent_hooks.h"
#include "agent/request/user_first.h"
#include "agent/turn_registry.h"
#include "base/base64.h"
#include "chat/image_store.h"
#include "chat/store.h"
#include "http/event_hub.h"
#include "runtime/engine/prompt_cache.h"
#include "store/settings.h"
#include "tests/support/temp_home.h"
#include "tests/support/turn_events.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// The content is built from both arguments, so idMsg("u1", "user") holds "user u1": never empty
// and different for each message. Fixed ids let a test name the message that must come last.
Message idMsg(const std::string& id, const std::string& role) {
  Message m;
  m.id = id;
  m.role = role;
  m.content = role + " " + id;
  return m;
}

// The body, the hooks and the keep time are process-wide, so they are set on the way in and put
// back on the way out; a test that changes one need not restore it.
class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // home_ is a member and so already exists here: the settings start from this test's own
    // temporary home.
    initSettings();
    resetUserFirstForTest();
    setTurnKeepForTest(60s);
    setAgentHooks({});
    // The turn's work: nothing by default, so each test says what the turn does.
    setTurnBodyForTest([](Turn&, Chat&, const std::string&) {});
  }
  // Test bodies and hooks may capture locals by reference. Dropping them here keeps a later turn
  // from calling into a stack frame that is gone.
  void TearDown() override {
    setTurnBodyForTest(nullptr);
    setAgentHooks({});
    setTurnKeepForTest(60s);
  }

  // Returns the chat as it was saved. Later turns change the stored chat and not this copy, so
  // tests load it again by id. The save is checked with EXPECT because ASSERT can't be used in a
  // function that returns a value.
  Chat storedChat(std::vector<Message> messages, std::string source = "") {
    Chat c;
    c.id = newID();
    c.title = "Stored";
    c.messages = std::move(messages);
    c.source = std::move(source);
    c.edition = "tavrin";
    EXPECT_TRUE(saveChat(c));
    return c;
  }

  TempHome home_;
};

// Unusable parts of a request are dropped without refusing the turn. The title is trimmed while
// the message keeps its spaces, and the unknown edition ends up as "tavrin".
TEST_F(TurnTest, NewChatKeepsTheMessageAndItsImages) {
  // The length is given because these are raw bytes: four escapes and four letters make 8. The "j"
  // also ends the last escape; a letter from a to f there would be read as another hex digit.
  const std::string jpeg("\xFF\xD8\xFF\xE0jpeg", 8);
  auto started = startTurn({.text = "  Plan my week ",
                            .images = {"data:image/jpeg;base64," + base64Encode(jpeg),
                                       "data:text/plain;base64,QQ==", "data:image/png;base64,@@",
                                       "data:image/webp;base64,UklG"},
                            .edition = "nonsense"});
  ASSERT_TRUE(started) << started.error().message();
  // The body sends no events, so the closing "done" is the whole stream.
  EXPECT_EQ(eventTypes(readAllEvents(*started->turn)), std::vector<std::string>{"done"});
  auto chat = loadChat(started->chat.id);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->title, "Plan my week");
  EXPECT_EQ(chat->edition, "tavrin");
  ASSERT_EQ(chat->messages.size(), 1u);
  const Message& m = chat->messages[0];
  EXPECT_EQ(m.role, "user");
  EXPECT_EQ(m.content, "  Plan my week ");
  // The text URL and the bad Base64 are left out.
  ASSERT_EQ(m.images.size(), 2u);
  // The kept images stay in request order: the first and the fourth of the four sent.
  EXPECT_TRUE(m.images[0].ends_with(".jpg"));
  EXPECT_TRUE(m.images[1].ends_with(".webp"));
  EXPECT_EQ(readText(home_.path("images/" + m.images[0])), jpeg);
  EXPECT_EQ(imageDataURL(m.images[0]), "data:image/jpeg;base64," + base64Encode(jpeg));
  EXPECT_FALSE(started->turn->live());
}

// Without text there is nothing to make a title from, so the chat gets the placeholder "New chat".
// The first later message with text replaces it.
TEST_F(TurnTest, ImagesOnlyChatIsTitledByItsNextText) {
  auto first = startTurn({.images = {"data:image/png;base64,iVBO"}});
  ASSERT_TRUE(first);
  readAllEvents(*first->turn);
  EXPECT_EQ(first->chat.title, "New chat");
  auto second = startTurn({.chat_id = first->chat.id, .text = "What is in it?"});
  ASSERT_TRUE(second) << second.error().message();
  readAllEvents(*second->turn);
  EXPECT_EQ(loadChat(first->chat.id)->title, "What is in it?");
}

TEST(TurnImages, ExtensionFollowsTheHeader) {
  TempHome home;
  // The subtype is matched with case: "jpg" gives .jpg, but "JPEG" falls through to .png just as
  // "gif" does. Base64 without its padding, a header without a comma and a URL without "data:" are
  // refused.
  struct Case {
    std::string url;
    std::string ext;  // empty: refused
  } cases[] = {
      {"data:image/jpg;base64,QQ==", ".jpg"},
      {"data:image/JPEG;base64,QQ==", ".png"},
      {"data:image/webp;base64,QQ==", ".webp"},
      {"data:image/gif;base64,QQ==", ".png"},
      {"data:image/png;base64,QQ", ""},
      {"data:image/png;base64", ""},
      {"image/png;base64,QQ==", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto name = saveImage(c.url);
    ASSERT_EQ(name.has_value(), !c.ext.empty());
    if (name) {
      EXPECT_TRUE(name->ends_with(c.ext)) << *name;
    }
  }
  EXPECT_EQ(saveImage("http://x/a.png").error().message(), "not an image data URL");
  // The file really exists one level above the images folder, so the empty result for
  // "../secret.png" comes from the name and not from a missing file.
  writeText(home.path("secret.png"), "s");
  EXPECT_EQ(imageDataURL("../secret.png"), "");
  EXPECT_EQ(imageDataURL("missing.png"), "");
}

TEST_F(TurnTest, UnknownChatMakesNoTurn) {
  // The first id is well formed but has no chat; the other two are paths. All get the same answer,
  // so a caller can't tell a malformed id from an absent chat.
  for (const std::string id : {"0123456789abcdef", "../settings", "a/../../b"}) {
    SCOPED_TRACE(id);
    auto r = startTurn({.chat_id = id, .text = "hi"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "chat not found");
    EXPECT_EQ(r.error().code(), ErrorCode::kNotFound);
  }
  EXPECT_EQ(activeUserTurns(), 0);
}

TEST_F(TurnTest, RegenerateCutsAfterTheLastUserMessage) {
  // The last user message is u2 at index 2, so a2 and the tool result t2 go and three messages
  // remain.
  Chat c = storedChat({idMsg("u1", "user"), idMsg("a1", "assistant"), idMsg("u2", "user"),
                       idMsg("a2", "assistant"), idMsg("t2", "tool")});
  auto r = startTurn({.chat_id = c.id, .regenerate = true});
  ASSERT_TRUE(r) << r.error().message();
  readAllEvents(*r->turn);
  EXPECT_TRUE(r->turn->regen);
  auto saved = loadChat(c.id);
  ASSERT_EQ(saved->messages.size(), 3u);
  EXPECT_EQ(saved->messages.back().id, "u2");

  Chat noUser = storedChat({idMsg("a1", "assistant")});
  // Nothing of the user's to answer: refused, the chat unchanged and free.
  auto again = startTurn({.chat_id = noUser.id, .regenerate = true});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(loadChat(noUser.id)->messages.size(), 1u);
  EXPECT_FALSE(chatBusy(noUser.id));
}

// The edition is trimmed and lower-cased, so " Business " is stored as "business". Both turns have
// an empty source: it is the source of the chat that keeps the mission chat at "tavrin".
TEST_F(TurnTest, EditionChangesExceptInMissionChats) {
  Chat user = storedChat({});
  Chat mission = storedChat({}, "mission");
  for (const Chat* c : {&user, &mission}) {
    auto r = startTurn({.chat_id = c->id, .text = "go", .edition = " Business "});
    ASSERT_TRUE(r) << r.error().message();
    readAllEvents(*r->turn);
  }
  EXPECT_EQ(loadChat(user.id)->edition, "business");
  EXPECT_EQ(loadChat(mission.id)->edition, "tavrin");
}

// An exception from the body must not escape the turn's thread. It becomes an "error" event after
// those already sent, "done" still follows, and the count of active turns returns to 0.
TEST_F(TurnTest, CrashInTheTurnIsReportedAndCountedOut) {
  setTurnBodyForTest([](Turn& t, Chat&, const std::string&) {
    EXPECT_EQ(activeUserTurns(), 1);
    t.send(turnEvent("assistant_start"));
    throw std::runtime_error("boom");
  });
  auto r = startTurn({.text = "hi"});
  ASSERT_TRUE(r);
  auto events = readAllEvents(*r->turn);
  EXPECT_EQ(eventTypes(events), (std::vector<std::string>{"assistant_start", "error", "done"}));
  EXPECT_EQ(events[1]["text"], "internal error: boom");
  EXPECT_EQ(activeUserTurns(), 0);
  EXPECT_FALSE(r->turn->send(turnEvent("late")));  // closed: nothing after done
}

TEST_F(TurnTest, SecondTurnInABusyChatIsRefused) {
  setTurnBodyForTest([](Turn& t, Chat&, const std::string&) {
    // The hour is just an upper bound; cancel() ends the wait at once.
    t.ctx.waitUntil(std::chrono::steady_clock::now() + 1h);
  });
  Chat c = storedChat({});
  auto first = startTurn({.chat_id = c.id, .text = "one"});
  ASSERT_TRUE(first);
  // Holds as soon as startTurn returns, because the turn is registered before then.
  EXPECT_TRUE(chatBusy(c.id));
  auto second = startTurn({.chat_id = c.id, .text = "two"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "chat is busy");
  EXPECT_EQ(second.error().code(), ErrorCode::kConflict);
  EXPECT_EQ(loadChat(c.id)->messages.size(), 1u);  // the refused text was not stored

  // Stopped, it stays findable but no longer busies the chat.
  getTurn(first->turn->id)->cancel();
  // Cancelling alone doesn't free the chat; the turn must first be marked ended, which has
  // happened once its stream is finished.
  readAllEvents(*first->turn);
  EXPECT_FALSE(chatBusy(c.id));
  EXPECT_EQ(getTurn(first->turn->id), first->turn);
  auto third = startTurn({.chat_id = c.id, .text = "three"});
  ASSERT_TRUE(third) << third.error().message();
  // The waiting body is still installed, so without this cancel the next line would block for the
  // hour.
  third->turn->cancel();
  readAllEvents(*third->turn);
}

// Stopping a turn does not end its work at once (a tool may still run): the chat stays busy, for
// new turns and for compaction alike, until the finisher has marked the turn ended.
TEST_F(TurnTest, StoppedTurnKeepsTheChatBusyUntilItsWorkEnds) {
  // Shared and captured by value, so the channel lives as long as the body does, even if a failed
  // ASSERT leaves the test early. Room for one value lets the release be sent before the body has
  // reached recv().
  auto release = std::make_shared<Channel<bool>>(1);
  setTurnBodyForTest([release](Turn& t, Chat&, const std::string&) {
    t.ctx.waitUntil(std::chrono::steady_clock::now() + 1h);
    release->recv();  // the work goes on for a while after the stop
  });
  Chat c = storedChat({});
  auto first = startTurn({.chat_id = c.id, .text = "one"});
  ASSERT_TRUE(first);
  first->turn->cancel();
  // cancel() ends the context but not the body, which now sits in recv(). The registry entry has
  // no end time yet, and that is what counts as busy.
  EXPECT_TRUE(chatBusy(c.id));
  auto refused = startTurn({.chat_id = c.id, .text = "two"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::kConflict);

  release->trySend(true);
  readAllEvents(*first->turn);
  EXPECT_FALSE(chatBusy(c.id));
  // The old body would wait for the hour again, as this last turn is not cancelled.
  setTurnBodyForTest([](Turn&, Chat&, const std::string&) {});
  auto accepted = startTurn({.chat_id = c.id, .text = "three"});
  ASSERT_TRUE(accepted) << accepted.error().message();
  readAllEvents(*accepted->turn);
}

// The pages learn which chats are answering from the list and its "turns" events: a user turn is
// listed from its start until its finisher has run; a mission's own turn never is.
TEST_F(TurnTest, RunningTurnsAreListedAndEachChangeIsBroadcast) {
  // Subscribed before any turn starts, or the first "turns" event would be missed.
  auto events = eventHub().subscribe();
  setTurnBodyForTest([](Turn& t, Chat&, const std::string&) {
    t.ctx.waitUntil(std::chrono::steady_clock::now() + 1h);
  });
  Chat c = storedChat({});
  Chat m = storedChat({}, "mission");
  auto mission = startTurn({.chat_id = m.id, .text = "cycle", .source = "mission"});
  ASSERT_TRUE(mission);
  auto user = startTurn({.chat_id = c.id, .text = "one"});
  ASSERT_TRUE(user);
  // Two turns are running here, but the list holds just the user's.
  const Json listed = Json::array({Json{{"chat_id", c.id}, {"turn_id", user->turn->id}}});
  EXPECT_EQ(runningTurnsJSON(), listed);
  user->turn->cancel();
  readAllEvents(*user->turn);
  // The mission turn is still running at this point and the list is empty all the same.
  EXPECT_EQ(runningTurnsJSON(), Json::array());
  mission->turn->cancel();
  readAllEvents(*mission->turn);

  std::vector<Json> turns;
  // Takes what has queued up without waiting and skips events of other kinds. Two "turns" events
  // remain, from the start and the end of the user turn; the mission's start and end add none.
  while (auto ev = events->tryRecv()) {
    auto j = parseJSON((*ev)->json());
    if (j && (*j)["kind"] == "turns") turns.push_back((*j)["data"]);
  }
  eventHub().unsubscribe(events);
  EXPECT_EQ(turns, (std::vector<Json>{listed, Json::array()}));
}

// No timer removes the entry: getTurn itself prunes before it looks, and with a keep time of 0 ms
// an ended turn is due at once. The test's own pointer keeps the turn object valid, so its id can
// still be read.
TEST_F(TurnTest, EndedTurnLeavesTheRegistryAfterTheKeepTime) {
  setTurnKeepForTest(0ms);
  auto r = startTurn({.text = "hi"});
  ASSERT_TRUE(r);
  readAllEvents(*r->turn);
  EXPECT_TRUE(waitUntil([&] { return getTurn(r->turn->id) == nullptr; }));
}

TEST_F(TurnTest, ContextCarriesTheChatAndTheBackgroundMark) {
  // Holds the four results of one turn; the loop below empties it before the next turn starts.
  Channel<bool> seen(4);
  setTurnBodyForTest([&](Turn& t, Chat& chat, const std::string& mode) {
    auto owner = t.ctx.valueAs<std::string>(slotOwnerKey());
    seen.trySend(owner && *owner == chat.id);
    seen.trySend(isBackground(t.ctx) == (t.source == "mission"));
    // An empty mode in the request falls back to the think_mode setting, while the mission passes
    // its mode explicitly.
    seen.trySend(mode == (t.source == "mission" ? "think" : getSettings().think_mode));
    seen.trySend(activeUserTurns() == (t.source == "mission" ? 0 : 1));
  });
  for (const std::string source : {"", "mission"}) {
    SCOPED_TRACE(source);
    auto r = startTurn({.text = "x", .mode = source == "mission" ? "think" : "", .source = source});
    ASSERT_TRUE(r);
    readAllEvents(*r->turn);
    // Results arrive in the order the body sent them, so the printed index tells which check
    // failed.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(seen.recv(), true) << i;
    EXPECT_EQ(r->chat.source, source);
  }
}

// Neither request names a chat, so each turn gets its own: a user turn preempts the mission across
// chats, not just within one.
TEST_F(TurnTest, UserTurnPreemptsTheMissionTurn) {
  setTurnBodyForTest([](Turn& t, Chat&, const std::string&) {
    if (t.source == "mission") t.ctx.waitUntil(std::chrono::steady_clock::now() + 1h);
  });
  auto mission = startTurn({.text = "task", .source = "mission"});
  ASSERT_TRUE(mission);
  setMissionTurn(mission->turn);
  auto user = startTurn({.text = "hello"});
  ASSERT_TRUE(user);
  readAllEvents(*mission->turn);  // ends: the user turn cancelled it
  EXPECT_TRUE(mission->turn->preempted.load());
  readAllEvents(*user->turn);
  // Clears the slot so the ended turn isn't left there.
  setMissionTurn(nullptr);
  EXPECT_EQ(activeUserTurns(), 0);
}

TEST_F(TurnTest, OwnerIdeaGoesToTheMissionOfTheChat) {
  std::vector<std::string> calls;
  setAgentHooks({.ownerIdea = [&](const std::string& chatID, const std::string& text) {
    calls.push_back(chatID + ":" + text);
    return std::optional<std::string>("Acme");
  }});
  Channel<std::string> extra(4);
  setTurnBodyForTest([&](Turn& t, Chat&, const std::string&) { extra.trySend(t.extra); });
  Chat c = storedChat({idMsg("u1", "user")});
  // Just the first request carries a new idea typed by the user. The others are an automatic
  // message, a regeneration without new text and a blank text, and none of them may reach the
  // hook.
  for (const ChatRequest& req : {ChatRequest{.chat_id = c.id, .text = "add hats", .extra = "X"},
                                 ChatRequest{.chat_id = c.id, .text = "go on", .source = "auto"},
                                 ChatRequest{.chat_id = c.id, .regenerate = true},
                                 ChatRequest{.chat_id = c.id, .text = " ", .source = "phone"}}) {
    auto r = startTurn(req);
    ASSERT_TRUE(r);
    readAllEvents(*r->turn);
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], c.id + ":add hats");
  // Each turn is drained before the next starts, so the values come out in request order. The
  // request's own extra stays in front and the note about the mission follows after a blank line.
  std::string first = *extra.recv();
  EXPECT_TRUE(first.starts_with("X\n\nAutopilot is running the Acme business (Projects/Acme)"))
      << first;
  EXPECT_EQ(*extra.recv(), "");
}

TEST_F(TurnTest, RunTurnSyncGivesTheLastMessageOrTheError) {
  setTurnBodyForTest([](Turn& t, Chat& chat, const std::string&) {
    auto delta = [&](const std::string& text) {
      Json e = turnEvent("content");
      e["delta"] = text;
      t.send(std::move(e));
    };
    // The newest message picks the branch, so one body serves both the good and the failing call.
    if (chat.messages.back().content == "fail") {
      Json e = turnEvent("error");
      e["text"] = "the brain isn't available";
      t.send(std::move(e));
      return;
    }
    t.send(turnEvent("assistant_start"));
    delta("a draft");
    // Throws away the text so far, so "a draft" is missing from the reply. The two later pieces
    // join to " final answer\n", which is trimmed to "final answer".
    t.send(turnEvent("discard"));
    t.send(turnEvent("assistant_start"));
    delta(" final ");
    delta("answer\n");
  });
  TurnReply ok = runTurnSync(Context(), {.text = "go"});
  ASSERT_FALSE(ok.error) << ok.error->message();
  EXPECT_EQ(ok.text, "final answer");
  EXPECT_TRUE(loadChat(ok.chatID));

  TurnReply failed = runTurnSync(Context(), {.chat_id = ok.chatID, .text = "fail"});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "the brain isn't available");
  // A turn that started and then failed still reports its chat; the refused start below has none
  // to report.
  EXPECT_EQ(failed.chatID, ok.chatID);

  TurnReply missing = runTurnSync(Context(), {.chat_id = "0000000000000000"});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "chat not found");
  EXPECT_EQ(missing.chatID, "");
}

TEST_F(TurnTest, RunTurnSyncCancelsTheTurnWhenItsContextEnds) {
  setTurnBodyForTest([](Turn& t, Chat&, const std::string&) {
    t.ctx.waitUntil(std::chrono::steady_clock::now() + 1h);
  });
  auto [ctx, cancel] = withCancel(Context());
  // Cancelled before the call, so the turn is stopped at once. That counts as an empty reply and
  // not as an error, and the turn is already counted out when the call returns.
  cancel();
  TurnReply r = runTurnSync(ctx, {.text = "go"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(activeUserTurns(), 0);
}

// approve() returning true means that the call id is waiting to be answered, not that this
// decision was taken: "always" gets true too, yet the channel holds just "deny". Unknown and
// removed ids get false.
TEST(TurnApproval, HandsOverOneDecision) {
  Turn t(withCancel(Context()), {.capacity = Turn::kApprovalOnlyCapacity});
  EXPECT_EQ(t.events().capacity(), 64u);
  auto ch = t.addApproval("call_1");
  EXPECT_FALSE(t.approve("call_2", "once"));
  EXPECT_TRUE(t.approve("call_1", "deny"));
  EXPECT_TRUE(t.approve("call_1", "always"));  // dropped: the first decision stands
  EXPECT_EQ(ch->tryRecv(), "deny");
  EXPECT_EQ(ch->tryRecv(), std::nullopt);
  t.removeApproval("call_1");
  EXPECT_FALSE(t.approve("call_1", "once"));
}

// Keys match without regard to case, and a value of the wrong type leaves the default, as with the
// number in "mode". Source, extra and title are not taken from the JSON: a request that could name
// itself "mission" would escape the busy check and the user turn count.
TEST(TurnRequest, DecodesOnlyTheKeyedMembers) {
  ChatRequest r = chatRequestFromJSON(*parseJSON(
      R"({"Chat_ID": "c1", "text": "hi", "images": ["a", 3], "mode": 5, "regenerate": true,
          "edition": "business", "source": "mission", "extra": "x", "title": "t"})"));
  EXPECT_EQ(r.chat_id, "c1");
  EXPECT_EQ(r.text, "hi");
  EXPECT_TRUE(r.regenerate);
  EXPECT_EQ(r.mode, "");
  EXPECT_EQ(r.edition, "business");
  EXPECT_EQ(r.source, "");
  EXPECT_EQ(r.extra, "");
  EXPECT_EQ(r.title, "");
}

}  // namespace
}  // namespace tavrin
