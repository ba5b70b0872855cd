// Whole turns with the program's instant answers, turn notes and answer memory: POST /api/chat on
// a real loopback server, the scripted model server recording what it was sent, and a stand-in
// cloud brain for answers that come from the cloud.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "agent/agent_hooks.h"
#include "agent/instant/answer_memory.h"
#include "agent/loop/approvals_inbox.h"
#include "agent/request/cloud_turn.h"
#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "agent/turn/turn_routes.h"
#include "base/clock.h"
#include "chat/store.h"
#include "program/turn_hooks.h"
#include "runtime/cloud/providers.h"
#include "store/settings.h"
#include "store/workspace.h"
#include "tests/support/fake_engine.h"
#include "tests/support/route_server.h"
#include "tests/support/temp_home.h"
#include "tests/support/turn_events.h"
#include "tests/support/turn_fixture.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

const char* const kModelAnswer = "Sure, here is what I think about that.";

// Runs turns against a scripted model server, with turnNotes() as the one agent hook that is
// filled. The hooks, the engine URL and the turn state are process-wide, so SetUp puts them in
// place for each test and TearDown takes the hooks and the URL away again.
class TurnNotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetTurnStateForTest();
    assembleTools();
    setAgentHooks({.intentNotes = turnNotes()});
    // The server must be up before its base URL goes into the environment on the next line.
    ASSERT_TRUE(model_.start());
    ::setenv("TAVRIN_ENGINE_URL", model_.baseURL().c_str(), 1);
    // The repeated reply answers each request alike, so a test need not know how many requests a
    // turn sends.
    auto s = parseEngineScript(Json{
        {"replies", Json::array({Json{{"repeat", true},
                                      {"frames", Json::array({Json{{"content", kModelAnswer}},
                                                              Json{{"finish", "stop"}}})}}})}});
    ASSERT_TRUE(s) << s.error().message();
    model_.setScript(*s);
  }
  void TearDown() override {
    setAgentHooks({});
    ::unsetenv("TAVRIN_ENGINE_URL");
  }

  // Runs a turn to its end; its events.
  std::vector<Json> turn(ChatRequest request, std::string* chatID = nullptr) {
    auto r = startTurn(std::move(request));
    EXPECT_TRUE(r) << r.error().message();
    // EXPECT_TRUE doesn't leave the function, so a failed start has to return here before r is
    // dereferenced.
    if (!r) return {};
    // Hands out the chat's id so that the test can load the stored chat and see what was saved.
    if (chatID) *chatID = r->chat.id;
    return readAllEvents(*r->turn);
  }

  // The last request the model server got.
  Json lastRequest() {
    auto reqs = model_.requests();
    EXPECT_FALSE(reqs.empty());
    // An empty Json stands in when nothing was recorded, because back() on an empty vector is
    // undefined.
    return reqs.empty() ? Json() : reqs.back().json();
  }
  // Searches from the end, since the request also carries the earlier messages of the chat and the
  // current one is the last from the user.
  static std::string lastUserContent(const Json& body) {
    for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
      if ((*it)["role"] == "user") return (*it)["content"].get<std::string>();
    }
    return "";
  }

  // Members are destroyed in reverse order, so the route server goes first, then the model server,
  // and the temporary home outlives both.
  TempHome home_;
  FakeEngine model_;
  RouteServer server_{[](RouteGroup& g) { turnRoutes(g); }};
};

// Sends the sum as raw HTTP and reads the streamed events up to "done". 1,250 × 3 must come back
// as 3,750 with "calc" as the brain, the model server must have seen no request, and the stored
// chat must hold the same answer.
TEST_F(TurnNotesTest, PlainSumIsAnsweredOverTheChatRouteWithoutTheModel) {
  RawConn conn(server_.port());
  const std::string body = R"({"text":"can you calculate 1,250*3 please"})";
  conn.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto head = conn.readHead();
  ASSERT_TRUE(head && head->status == 200);
  std::vector<Json> events;
  // Each frame ends with a blank line and starts with the six characters "data: ", which substr(6)
  // cuts off before parsing. A frame that isn't JSON is skipped.
  while (auto frame = conn.readChunkedUntil("\n\n", std::chrono::seconds(30))) {
    auto j = parseJSON(std::string_view(*frame).substr(6));
    if (j) events.push_back(*j);
    // Leaves at the final event instead of waiting for the connection to close.
    if (j && (*j)["type"] == "done") break;
  }
  // Asserted, because the checks below index into the events by position.
  ASSERT_EQ(eventTypes(events),
            (std::vector<std::string>{"turn", "assistant_start", "content", "stats", "done"}));
  EXPECT_EQ(events[2]["delta"], "1,250 × 3 = 3,750");
  EXPECT_EQ(events[3]["stats"]["brain"], "calc");
  EXPECT_TRUE(model_.requests().empty());

  auto chat = loadChat(events[0]["chat_id"].get<std::string>());
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->messages.size(), 2u);
  EXPECT_EQ(chat->messages[0].role, "user");
  EXPECT_EQ(chat->messages[1].content, "1,250 × 3 = 3,750");
  EXPECT_EQ(chat->messages[1].stats.at("brain"), "calc");
  EXPECT_TRUE(chat->messages[1].stats.at("seconds").is_number());
}

// Runs a plain turn and a status turn in two separate chats and compares what the model was sent.
// The facts must be in the user's message, while the system message must be the same in both.
TEST_F(TurnNotesTest, StatusQuestionCarriesTheFactsOnTheUsersMessageOnly) {
  // A project folder with a page in it gives the note a project name to list.
  std::filesystem::create_directories(projectsRoot() + "/Bakery");
  writeText(projectsRoot() + "/Bakery/index.html", "<h1>Bread</h1>");

  std::string plainID, statusID;
  turn({.text = "tell me a joke"}, &plainID);
  // Taken before the next turn, since lastRequest() returns just the newest one.
  const Json plain = lastRequest();
  turn({.text = "how's the business going?"}, &statusID);
  const Json status = lastRequest();

  const std::string sent = lastUserContent(status);
  for (const char* part : {"The user is asking how things are going.", "No missions yet",
                           "💰 No money recorded yet", "Recent projects: Bakery"}) {
    EXPECT_NE(sent.find(part), std::string::npos) << part << " in " << sent;
  }
  const std::string note = loadChat(statusID)->messages[0].note;
  EXPECT_TRUE(note.starts_with("The user is asking how things are going.")) << note;
  // The stored note must appear word for word inside the message that was sent.
  EXPECT_NE(sent.find(note), std::string::npos);
  EXPECT_EQ(loadChat(plainID)->messages[0].note, "");
  // The system prompt stays byte for byte what a chat without notes gets.
  EXPECT_EQ(toJSON(status["messages"][0]), toJSON(plain["messages"][0]));
}

// Covers two kinds of note. A sum inside a longer question goes to the model with its exact
// result, 40 + 15 = 55, and leaves the choice of tools open; "idk" after a question from the model
// brings the decide note and forces a tool call.
TEST_F(TurnNotesTest, ExactNumbersAndTheDecideNoteWithForcedTools) {
  std::string id;
  turn({.text = "I paid 40 + 15 for shipping, is that ok?"}, &id);
  EXPECT_EQ(loadChat(id)->messages[0].note,
            "Calculator (exact — use these numbers, never different ones): 40 + 15 = 55");
  EXPECT_FALSE(lastRequest().contains("tool_choice"));

  // The model asked; "idk" hands it the choices and the next request must call a tool.
  model_.setScript(*parseEngineScript(*parseJSON(
      R"({"replies": [{"repeat": true, "frames": [{"content": "Which name should it have?"},
          {"finish": "stop"}]}]})")));
  // No chat_id is given, so this starts a new chat and id now names that one.
  turn({.text = "make me a website"}, &id);
  // A find result of 0 means that the note begins with these words.
  EXPECT_EQ(loadChat(id)->messages[0].note.find("Make it now"), 0u);
  // The count before the turn is also the index of the first request the turn sends.
  const size_t before = model_.requests().size();
  turn({.chat_id = id, .text = "idk"});
  // The turn's first request; a plain answer to it may be asked again under the loop's checks.
  auto reqs = model_.requests();
  ASSERT_GT(reqs.size(), before);
  const Json body = reqs[before].json();
  EXPECT_EQ(body.value("tool_choice", ""), "required");
  // Message 0 is the request for a website, 1 the model's question and 2 the "idk".
  const std::string note = loadChat(id)->messages[2].note;
  EXPECT_TRUE(note.starts_with("THE USER WANTS YOU TO DECIDE. Do not ask any questions.")) << note;
}

TEST_F(TurnNotesTest, TimeLineComesFromTheLoopsClockInLocalTime) {
  const char* savedZone = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  const std::string zone = savedZone ? savedZone : "";
  ::setenv("TZ", "UTC0", 1);
  // Makes the C library read TZ again, so that local time is UTC whatever the machine's zone.
  tzset();
  TestClock clock(1797189300);  // 2026-12-13 19:15 UTC
  ScopedTestClock use(clock);
  std::string id;
  turn({.text = "what time is it?"}, &id);
  // A variable that was unset is unset again; setting it to an empty string would not be the same,
  // as an empty TZ has a meaning of its own.
  if (savedZone) {
    ::setenv("TZ", zone.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(loadChat(id)->messages[0].note, "Right now it is Sunday, December 13, 2026, 7:15 PM.");
}

// The text is 2,500 × 30 = 75,000 characters long and repeats words such as "status" and "build
// website", yet the stored note must be empty.
TEST_F(TurnNotesTest, LongMessageGetsNoNote) {
  std::string text;
  for (int i = 0; i < 2500; ++i) text += "status build website continue ";
  std::string id;
  turn({.text = text}, &id);
  EXPECT_EQ(loadChat(id)->messages[0].note, "");
}

TEST_F(TurnNotesTest, FinalCloudAnswerIsRememberedAndRecalledLocally) {
  const std::string cloudAnswer =
      "Feed it flour and water every day and keep the jar somewhere warm, away from drafts.";
  // A cloud provider speaking its protocol on loopback, reached through the real cloud hooks.
  FakeEngine groq;
  ASSERT_TRUE(groq.start());
  auto script = parseEngineScript(
      Json{{"replies", Json::array({Json{{"repeat", true},
                                         {"frames", Json::array({Json{{"content", cloudAnswer}},
                                                                 Json{{"finish", "stop"}}})}}})}});
  ASSERT_TRUE(script) << script.error().message();
  groq.setScript(*script);
  ::unsetenv("TAVRIN_CLOUD_URL");
  ::setenv("TAVRIN_CLOUD_BASE_GROQ", groq.baseURL().c_str(), 1);
  resetCloudStateForTest();
  updateSettings([](Settings& s) { s.cloud_keys = {{"groq", "gsk-test-key"}}; });
  // A destructor does the cleanup, so it also happens when an ASSERT returns early. Declared after
  // groq, it runs before that server is destroyed.
  struct Restore {
    ~Restore() {
      ::unsetenv("TAVRIN_CLOUD_BASE_GROQ");
      resetCloudStateForTest();
    }
  } restore;

  updateSettings([](Settings& s) { s.cloud_boost = "always"; });
  // Not a Roblox question: a recipe note would take the recalled answer's place.
  std::string first;
  turn({.text = "How do I keep a sourdough starter alive in winter?"}, &first);
  ASSERT_TRUE(model_.requests().empty());
  ASSERT_FALSE(groq.requests().empty());
  auto chat = loadChat(first);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->messages.size(), 2u);
  EXPECT_EQ(chat->messages[1].content, cloudAnswer);
  auto stored = loadAnswers();
  ASSERT_TRUE(stored);
  // Exactly one entry, so that index 0 below is the answer of this turn.
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].src, "boost");
  // The memory entry is tied to the assistant's message, which is message 1, and not to the
  // question.
  EXPECT_EQ((*stored)[0].msg_id, chat->messages[1].id);
  EXPECT_EQ((*stored)[0].a, cloudAnswer);

  updateSettings([](Settings& s) { s.cloud_boost = "off"; });
  std::string id;
  // The wording differs from the first question, so an exact match of the text would not find the
  // answer.
  turn({.text = "how can I keep my sourdough starter alive?"}, &id);
  const std::string sent = lastUserContent(lastRequest());
  EXPECT_NE(sent.find("From your memory, a good past answer to a similar question"),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("A: " + cloudAnswer), std::string::npos);
  // One recall raises the count to 1 in the loaded answers; the file is checked separately below.
  EXPECT_EQ((*loadAnswers())[0].uses, 1);
  // The pending writes have to finish before the file is read, or the check could see the state
  // before the recall.
  waitAnswerWritesForTest();
  EXPECT_NE(readText(home_.path("answers.json")).find(R"("uses":1)"), std::string::npos);
  // The recalled answer rides on the request only, never in the stored note.
  EXPECT_EQ(loadChat(id)->messages[0].note.find("From your memory"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
