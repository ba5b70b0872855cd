/*
 * Checks how a mission's posts reach its chat, how a raw failure text is reworded for the owner,
 * and how the owner's words become a mission's idea. The wording tests call a plain function; the
 * others run on a temporary workspace with real chat and mission stores. A registered live turn is
 * what holds posts back, and removing it lets the next flush deliver them. The event queue shows
 * how many saves a flush made, while reading the chat back shows what was saved. The idea tests
 * add a fake engine and, where the whole path matters, send the message through the HTTP chat
 * route.
 */
#include "missions/posts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_hooks.h"
#include "agent/request/agent_pace.h"
#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "agent/turn/turn_routes.h"
#include "agent/turn_registry.h"
#include "base/clock.h"
#include "base/ids.h"
#include "base/text.h"
#include "chat/store.h"
#include "http/event_hub.h"
#include "missions/books/mission_pace.h"
#include "platform/fs.h"
#include "tests/support/fake_engine.h"
#include "tests/support/route_server.h"
#include "tests/support/turn_fixture.h"
#include "tests/support/wait.h"
#include "tests/support/workspace_fixture.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A second copy of the heading, since the one in posts.cpp has internal linkage. Changing the
// heading there fails these tests until this copy follows.
constexpr std::string_view kPostHead = "🤖 **Zivudirad** · ";

// The post queue, turn registry, hooks and pace are process-wide, so both ends of a test reset
// what it may have touched; otherwise a queued post or a live turn would leak into the next test.
class MissionPosts : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    resetTurnStateForTest();
    resetMissionStoreForTest();
    resetPostsForTest();
    events_ = eventHub().subscribe();
  }
  void TearDown() override {
    setTurnStartHoldForTest(nullptr);
    setAgentHooks({});
    setMissionPaceForTest(MissionPace());
    // A test may already have removed its turn while busy_ still lists it, so this can be the
    // second removal of the same id.
    for (const auto& t : busy_) {
      t->cancel();
      removeTurn(t->id);
    }
    eventHub().unsubscribe(events_);
    resetPostsForTest();
  }

  // A stored chat holding one user message; its id.
  std::string newChat(const std::string& text = "hello") {
    Chat c{.id = newID(), .title = "shop", .created = 1};
    c.messages.push_back({.id = newID(), .role = "user", .content = text, .time = 1});
    EXPECT_TRUE(saveChat(c));
    // Drained here so that a later call to updated() reports only the saves that the test itself
    // causes.
    updated();  // its own save's event
    return c.id;
  }
  // A user turn of the chat that stays live until the test ends it.
  std::shared_ptr<Turn> busyTurn(const std::string& chatID) {
    // The empty source marks a turn the owner started; other tests use "auto" and "mission" for
    // background ones. Registering it makes chatBusy true for the chat, so flushPosts leaves that
    // chat's queue alone.
    auto t = std::make_shared<Turn>(withCancel(Context::background()),
                                    TurnOptions{.chatID = chatID, .source = ""});
    registerTurn(t);
    busy_.push_back(t);
    return t;
  }
  // A chat that fails to load also gives an empty list, so an empty result alone does not tell a
  // missing chat from one without messages.
  std::vector<Message> messages(const std::string& chatID) {
    auto c = loadChat(chatID);
    return c ? c->messages : std::vector<Message>{};
  }
  // The ids of the chat_updated events since the last call.
  std::vector<std::string> updated() {
    // Empties the whole queue without waiting and drops events of other kinds, so a second call
    // right after the first returns nothing new.
    std::vector<std::string> out;
    while (auto ev = events_->tryRecv()) {
      auto j = parseJSON((*ev)->json());
      if (j && (*j)["kind"] == "chat_updated") out.push_back((*j)["data"]["id"]);
    }
    return out;
  }

  std::shared_ptr<EventHub::Queue> events_;
  std::vector<std::shared_ptr<Turn>> busy_;
};

TEST(PostedError, PutsAServicesAnswerInWords) {
  // The message's closing quote is byte 64 of this text. The 70-byte cut used below therefore ends
  // inside the "type" key, with the message still whole although the JSON around it is broken.
  const std::string body =
      R"({"error":{"code":500,"message":"Context size has been exceeded.","type":"server_error"}})";
  struct Case {
    std::string failure;
    std::string posted;
  };
  const std::vector<Case> cases = {
      {"Couldn't write the content pack: brain error 500: " + body,
       "Couldn't write the content pack: Context size has been exceeded."},
      // An answer cut after its message still gives it.
      {"Planning failed: brain error 503: " + body.substr(0, 70) + "\n…[truncated 40 chars]",
       "Planning failed: Context size has been exceeded."},
      // Words before a JSON answer that are no status stay.
      {R"(Instagram: {"message":"Bad token"})", "Instagram: Bad token"},
      {"Couldn't write the content pack: POST http://127.0.0.1:9/v1/chat/completions: failed to "
       "connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
       "Couldn't write the content pack: the brain isn't answering"},
      // "error: " marks a refusal for the model; the owner is told what follows.
      {"error: POST http://[::1]:8080/x: Connection refused", "the brain isn't answering"},
      {"Couldn't fetch: GET https://shop.example.com/a: failed to connect to shop.example.com port "
       "443 after 3 ms: Couldn't connect to server",
       "Couldn't fetch: shop.example.com isn't answering"},
      {"Couldn't invent new products: GET https://api.example.com/v1: could not resolve host: "
       "api.example.com",
       "Couldn't invent new products: the PC seems offline"},
      // Anything else: the first line, cut to 200 bytes.
      {"error: disk full\nmore", "disk full"},
      {"Couldn't post: error: bad token", "Couldn't post: error: bad token"},
      {"no {json} here", "no {json} here"},
      {std::string(250, 'x'), cutText(std::string(250, 'x'), 200)},
  };
  for (const Case& c : cases) EXPECT_EQ(postedError(c.failure), c.posted) << c.failure;
}

// Every row starts a fresh chat, so the post is the second message after the stored "hello" and
// exactly one save event belongs to it.
TEST_F(MissionPosts, ResultPostsTakeTheirFileLinesOut) {
  const std::string a = at("Projects/x/images/a.png");
  const std::string b = at("Projects/x/images/b.png");
  // Only the folder is made. The images do not exist, and the post lists their paths all the same.
  fs::create_directories(at("Projects/x/images"));
  const std::string long1000(1000, 'r');
  // 699 ASCII bytes and a two-byte character: the cut at 700 splits it.
  const std::string split = std::string(699, 's') + "é tail";
  struct Case {
    std::string name;
    std::string result;
    std::string body;
    std::vector<std::string> files;
    std::string project;
  };
  // A file line's text goes but its line break stays: the CRLF row leaves "Done.\r\n\n\n", which
  // the trim turns into "Done.". A marker with nothing after it is no longer than the marker
  // itself, so it counts as ordinary text. A path outside the projects folder is still attached,
  // with an empty project.
  const std::vector<Case> cases = {
      {"two file lines", "Made the images.\n📎 " + a + "\n📎 " + b, "Made the images.", {a, b}, "x"},
      {"CRLF lines", "Done.\r\n📎  " + a + " \r\n📎 " + b + "\r\n", "Done.", {a, b}, "x"},
      {"outside Projects", "Saved.\n📎 /tmp/elsewhere.txt", "Saved.", {"/tmp/elsewhere.txt"}, ""},
      {"a marker alone is text", "📎 \nkept", "📎 \nkept", {}, ""},
      {"1000 bytes", long1000, cutText(long1000, 700), {}, ""},
      {"cut inside a character",
       split,
       std::string(699, 's') + "\xEF\xBF\xBD" + "\n…[truncated 6 chars]",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = newChat();
    missionPostResult(Mission{.id = "m1", .chat = chat}, "Images ready", c.result);
    auto msgs = messages(chat);
    ASSERT_EQ(msgs.size(), 2u);
    const Message& post = msgs.back();
    EXPECT_EQ(post.role, "assistant");
    EXPECT_EQ(post.content, std::string(kPostHead) + "Images ready\n\n" + c.body);
    EXPECT_EQ(post.files, c.files);
    EXPECT_EQ(post.file, c.files.empty() ? "" : c.files.front());
    EXPECT_EQ(post.project, c.project);
    EXPECT_FALSE(post.id.empty());
    EXPECT_EQ(updated(), std::vector<std::string>{chat});
  }
}

TEST_F(MissionPosts, PostsGoOnlyWhereTheyCan) {
  // No chat: true, and nothing is queued for anybody.
  const std::string other = newChat();
  EXPECT_TRUE(missionPost(Mission{.id = "m1"}, "hi"));
  missionPostResult(Mission{.id = "m1"}, "h", "r");
  flushPosts();
  EXPECT_TRUE(updated().empty());
  EXPECT_EQ(messages(other).size(), 1u);

  // A plain post.
  EXPECT_TRUE(missionPost(Mission{.id = "m1", .chat = other}, "Need your OK"));
  auto msgs = messages(other);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].content, std::string(kPostHead) + "Need your OK");
  EXPECT_TRUE(msgs[1].files.empty());

  // A chat deleted between post and flush loses its queue for good.
  const std::string gone = newChat();
  // The live turn keeps missionPost's own flush from delivering, so the post is still queued when
  // the chat is deleted.
  busyTurn(gone);
  EXPECT_TRUE(missionPost(Mission{.id = "m1", .chat = gone}, "lost"));
  ASSERT_TRUE(deleteChat(gone));
  // Without this the flush would skip the chat as busy and keep its queue, and the failed load
  // would not be reached.
  removeTurn(busy_.back()->id);
  updated();
  flushPosts();
  EXPECT_TRUE(updated().empty());
  EXPECT_FALSE(loadChat(gone));
  // Storing a chat under the same id again shows that the failed flush erased the queue entry; a
  // kept post would land in this new chat.
  Chat again{.id = gone, .title = "again", .created = 1};
  ASSERT_TRUE(saveChat(again));
  updated();
  flushPosts();
  EXPECT_TRUE(messages(gone).empty());

  // A chat file that no longer decodes: dropped, and never written over.
  const std::string broken = newChat();
  busyTurn(broken);
  EXPECT_TRUE(missionPost(Mission{.id = "m1", .chat = broken}, "lost too"));
  const std::string path = home_.path("chats/" + broken + ".json");
  // Damages the file while the post waits. The later flush must give up the post when the load
  // fails, since saving a chat built from nothing would destroy what the file still holds.
  ASSERT_TRUE(writeFileAtomic(path, "{not json", 0644));
  removeTurn(busy_.back()->id);
  updated();
  flushPosts();
  EXPECT_EQ(readText(path), "{not json");
  EXPECT_TRUE(updated().empty());
}

TEST_F(MissionPosts, PostsWaitForTheOwnersTurnThenArriveInOrder) {
  MissionPace pace;
  // The flusher asks for the pace before each sleep, so the short interval is set before it
  // starts; otherwise its first sleep could use the normal one.
  pace.postFlush = 10ms;
  setMissionPaceForTest(pace);
  const std::string chat = newChat();
  auto turn = busyTurn(chat);
  const Mission m{.id = "m1", .chat = chat};
  EXPECT_TRUE(missionPost(m, "first"));
  missionPostResult(m, "second", "body");
  EXPECT_TRUE(missionPost(m, "third"));
  flushPosts();
  EXPECT_EQ(messages(chat).size(), 1u);
  // Reads the stored file itself, so a post that had been written early would show even if loading
  // hid it.
  EXPECT_EQ(readText(home_.path("chats/" + chat + ".json")).find("Zivudirad"), std::string::npos);
  EXPECT_TRUE(updated().empty());

  WithCancel flusher = withCancel(Context::background());
  startPostFlusher(flusher.ctx);
  removeTurn(turn->id);  // the turn's finisher has run
  // The flush appends a chat's whole queue in one update, so the count goes from 1 to 4 in a
  // single save.
  EXPECT_TRUE(waitUntil([&] { return messages(chat).size() == 4; }, 5s));
  flusher.cancel();
  auto msgs = messages(chat);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1].content, std::string(kPostHead) + "first");
  EXPECT_EQ(msgs[2].content, std::string(kPostHead) + "second\n\nbody");
  EXPECT_EQ(msgs[3].content, std::string(kPostHead) + "third");
  waitUntil([&] { return false; }, 50ms);  // a few more ticks: nothing is sent twice
  // Three posts, one event: the store announces the save, not the messages in it.
  EXPECT_EQ(updated(), std::vector<std::string>{chat});
}

// A turn start saves the chat before it registers the turn: a flush in between sees the chat idle
// and appends the post, which the turn's own saves must keep.
TEST_F(MissionPosts, PostFlushedWhileATurnStartsSurvivesItsAnswer) {
  assembleTools();
  FakeEngine fake;
  ASSERT_TRUE(fake.start());
  ::setenv("TAVRIN_ENGINE_URL", fake.baseURL().c_str(), 1);
  auto script = parseEngineScript(
      *parseJSON(R"({"replies": [{"frames": [{"content": "Sure."}, {"finish": "stop"}]}]})"));
  ASSERT_TRUE(script);
  fake.setScript(*script);

  const std::string chat = newChat();
  bool held = false;
  // The hook runs between the turn's first save of the chat and its registration. `held` limits
  // the post to the first such moment for this chat.
  setTurnStartHoldForTest([&](const std::string& id) {
    if (id != chat || held) return;
    held = true;
    EXPECT_FALSE(chatBusy(chat));
    // The chat is idle here, so missionPost's own flush appends the post at once, behind the
    // owner's message already saved.
    EXPECT_TRUE(missionPost(Mission{.id = "m1", .chat = chat}, "meanwhile"));
  });
  TurnReply reply =
      runTurnSync(Context::background(), {.chat_id = chat, .text = "next", .mode = "fast"});
  ::unsetenv("TAVRIN_ENGINE_URL");
  ASSERT_FALSE(reply.error) << reply.error->message();
  EXPECT_TRUE(held);
  auto msgs = messages(chat);
  // At least "hello", "next", the post and the answer. The turn must have merged its answer into
  // the stored chat; writing back its earlier copy would lose the post.
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[1].content, "next");
  EXPECT_EQ(msgs[2].content, std::string(kPostHead) + "meanwhile");
  EXPECT_EQ(msgs.back().content, "Sure.");
}

// The owner's messages in a mission's chat, through the real chat route and turn start.
class OwnerIdeas : public MissionPosts {
 protected:
  void SetUp() override {
    MissionPosts::SetUp();
    resetUserFirstForTest();
    assembleTools();
    ASSERT_TRUE(fake_.start());
    ::setenv("TAVRIN_ENGINE_URL", fake_.baseURL().c_str(), 1);
    // The repeated reply answers however many requests a turn makes.
    auto s = parseEngineScript(*parseJSON(
        R"({"replies": [{"repeat": true, "frames": [{"content": "Noted."}, {"finish": "stop"}]}]})"));
    ASSERT_TRUE(s);
    fake_.setScript(*s);
    // As the program sets it.
    setAgentHooks({.ownerIdea = [](const std::string& chatID, const std::string& text) {
      // The hook passes on only the mission's name, or nothing when no mission took the idea.
      auto m = ownerIdea(chatID, text);
      return m ? std::optional<std::string>(m->name) : std::nullopt;
    }});
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_ENGINE_URL");
    MissionPosts::TearDown();
  }

  // A stored mission bound to `chat`, its project folder made.
  Mission plant(const std::string& name, const std::string& chat, std::string status,
                bool autopilot) {
    fs::create_directories(at("Projects/" + name));
    // The notes heading comes last, so appended notes stand at the end of the file, where lastNote
    // looks.
    writeText(at("Projects/" + name + "/NOTEBOOK.md"), "# " + name + "\n\n## Notes\n");
    // `fails` starts at 3 so that a test can tell a reset to 0 from a count left alone.
    Mission m{.id = newID(),
              .goal = "sell " + name,
              .name = name,
              .status = Word<MissionStatus>::parse(std::move(status)),
              .autopilot = autopilot,
              .pace = "steady",
              .created = 1,
              .fails = 3,
              .chat = chat};
    EXPECT_TRUE(saveMission(m));
    return m;
  }
  // Reads the mission from the store, because the copy that plant returned does not follow later
  // updates.
  Mission stored(const Mission& m) {
    auto got = loadMission(m.id);
    EXPECT_TRUE(got) << m.id;
    return got ? *got : Mission{};
  }
  std::string lastNote(const std::string& name) {
    std::string text = readText(at("Projects/" + name + "/NOTEBOOK.md"));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // Starts at the last line that begins with "- ", keeping any lines after it. With no note at
    // all, rfind gives npos, adding 1 wraps to 0, and the whole text comes back.
    return text.substr(text.rfind("\n- ") + 1);
  }

  // POST /api/chat; the events' types.
  std::vector<std::string> chatTurn(const Json& body) {
    RawConn conn(server_.port());
    const std::string b = toJSON(body);
    conn.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
              "\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b);
    auto head = conn.readHead();
    EXPECT_TRUE(head && head->status == 200);
    std::vector<std::string> types;
    // Frames end at a blank line, and six bytes are skipped to reach the JSON. Reading stops at
    // "done" or when no further frame comes, so callers check that the last type is "done".
    while (auto frame = conn.readChunkedUntil("\n\n", 20s)) {
      auto j = parseJSON(std::string_view(*frame).substr(6));
      if (!j) continue;
      types.push_back((*j)["type"]);
      if (types.back() == "done") break;
    }
    return types;
  }

  FakeEngine fake_;
  RouteServer server_{[](RouteGroup& g) { turnRoutes(g); }};
};

TEST_F(OwnerIdeas, MessageInAPausedAutopilotMissionsChatResumesIt) {
  const std::string chat = newChat();
  const Mission m = plant("hoodies", chat, "paused", true);
  auto types = chatTurn({{"chat_id", chat}, {"text", "add a hoodie line"}, {"mode", "fast"}});
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "done");

  const Mission got = stored(m);
  EXPECT_EQ(got.status.text(), "running");
  EXPECT_EQ(got.fails, 0);
  ASSERT_EQ(got.ideas.size(), 1u);
  EXPECT_EQ(got.ideas.back().text, "add a hoodie line");
  ASSERT_FALSE(got.log.empty());
  EXPECT_EQ(got.log.back().text, "Owner said: add a hoodie line");
  EXPECT_TRUE(lastNote("hoodies").ends_with(" — Owner idea: add a hoodie line"))
      << lastNote("hoodies");
  ASSERT_FALSE(fake_.requests().empty());
  // The request sent to the engine must name the mission and its folder, which shows that the
  // hook's result reached the prompt.
  EXPECT_NE(fake_.requests().back().body.find(
                "Autopilot is running the hoodies business (Projects/hoodies)"),
            std::string::npos);
  // ownerIdea signals the worker, so a resumed mission need not wait for the worker's next look.
  EXPECT_TRUE(missionWake().tryRecv().has_value());
}

// An idea is recorded for a paused mission in any case; only autopilot lets it resume and clears
// the failures.
TEST_F(OwnerIdeas, PausedMissionWithoutAutopilotStaysPaused) {
  const std::string chat = newChat();
  const Mission m = plant("mugs", chat, "paused", false);
  auto types = chatTurn({{"chat_id", chat}, {"text", "add a hoodie line"}, {"mode", "fast"}});
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "done");
  const Mission got = stored(m);
  EXPECT_EQ(got.status.text(), "paused");
  EXPECT_EQ(got.fails, 3);
  ASSERT_EQ(got.ideas.size(), 1u);
  EXPECT_EQ(got.ideas.back().text, "add a hoodie line");
}

TEST_F(OwnerIdeas, IdeasAreCutAndTheNewestTwelveKept) {
  const std::string chat = newChat();
  const Mission m = plant("caps", chat, "running", true);
  // The thirteenth idea pushes out the first, so "idea 2" becomes the oldest. The blanks and line
  // break around each one are trimmed before it is stored.
  for (int i = 1; i <= 13; ++i) {
    ASSERT_TRUE(ownerIdea(chat, "  idea " + std::to_string(i) + "\n"));
  }
  Mission got = stored(m);
  ASSERT_EQ(got.ideas.size(), 12u);
  EXPECT_EQ(got.ideas.front().text, "idea 2");
  EXPECT_EQ(got.ideas.back().text, "idea 13");

  const std::string big(800, 'w');
  // Each record is cut from the owner's full 800 bytes, not from the shortened idea: 600 kept
  // leaves 200 out, 120 in the log leaves 680, and 300 in the notebook leaves 500.
  ASSERT_TRUE(ownerIdea(chat, big));
  got = stored(m);
  EXPECT_EQ(got.ideas.back().text, std::string(600, 'w') + "\n…[truncated 200 chars]");
  EXPECT_EQ(got.log.back().text,
            "Owner said: " + std::string(120, 'w') + "\n…[truncated 680 chars]");
  const std::string notebook = readText(at("Projects/caps/NOTEBOOK.md"));
  EXPECT_TRUE(
      notebook.ends_with(" — Owner idea: " + std::string(300, 'w') + "\n…[truncated 500 chars]\n"));
}

TEST_F(OwnerIdeas, OnlyAnActiveMissionOfThatChatTakesTheIdea) {
  TestClock clock(1'900'000'000);
  ScopedTestClock use(clock);
  const std::string chat = newChat();
  const Mission older = plant("first", chat, "running", true);
  // Both missions carry the same `created`, so the clock moves on between their saves to make the
  // second one newer.
  clock.advance(std::chrono::seconds(5));
  const Mission newer = plant("second", chat, "planning", true);
  const Mission done = plant("third", newChat(), "done", true);
  // Planted last in the same chat, so the choice must pass over a mission that is newer but no
  // longer active.
  const Mission stopped = plant("fourth", chat, "stopped", true);
  (void)stopped;
  auto took = ownerIdea(chat, "more colours");
  ASSERT_TRUE(took);
  EXPECT_EQ(took->id, newer.id);  // the newest wins
  EXPECT_TRUE(stored(older).ideas.empty());
  EXPECT_FALSE(ownerIdea(done.chat, "hello"));
  // An id that no mission is bound to also gives nullopt.
  EXPECT_FALSE(ownerIdea(newID(), "hello"));
  EXPECT_TRUE(stored(done).ideas.empty());
}

TEST_F(OwnerIdeas, BlankRegeneratedAndBackgroundMessagesAreNoIdeas) {
  // An empty turn body lets the turn start run, where ideas are taken, without asking the engine
  // for an answer.
  setTurnBodyForTest([](Turn&, Chat&, const std::string&) {});
  const std::string chat = newChat();
  const Mission m = plant("bags", chat, "paused", true);
  // One request for each way of not being the owner's new words: blank text, a regenerated answer,
  // and the two background sources. All run against the same paused autopilot mission, which any
  // accepted idea would set running.
  const std::vector<ChatRequest> requests = {
      {.chat_id = chat, .text = "   "},
      {.chat_id = chat, .text = "again", .regenerate = true},
      {.chat_id = chat, .text = "from the schedule", .source = "auto"},
      {.chat_id = chat, .text = "from a task", .source = "mission"},
  };
  for (const ChatRequest& r : requests) {
    SCOPED_TRACE(r.text);
    TurnReply reply = runTurnSync(Context::background(), r);
    EXPECT_FALSE(reply.error) << reply.error->message();
    const Mission got = stored(m);
    EXPECT_TRUE(got.ideas.empty());
    EXPECT_EQ(got.status.text(), "paused");
  }
  // Undone here because the fixtures' TearDown does not reset the turn body.
  setTurnBodyForTest(nullptr);
}

}  // namespace
}  // namespace tavrin
