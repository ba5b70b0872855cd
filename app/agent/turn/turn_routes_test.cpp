#include "agent/turn/turn_routes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/loop/approvals_inbox.h"
#include "agent/request/agent_pace.h"
#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "agent/turn_registry.h"
#include "chat/routes.h"
#include "chat/secret_mask.h"
#include "chat/store.h"
#include "http/event_hub.h"
#include "store/settings.h"
#include "tests/support/fake_engine.h"
#include "tests/support/route_server.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fixtures.h"
#include "tests/support/turn_fixture.h"
#include "tests/support/wait.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// The routes over a real loopback connection, answered by the scripted model server.
class TurnRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetTurnStateForTest();
    assembleTools();
    ASSERT_TRUE(fake_.start());
    ::setenv("TAVRIN_ENGINE_URL", fake_.baseURL().c_str(), 1);
    events_ = eventHub().subscribe();
  }
  void TearDown() override {
    setAgentPaceForTest(AgentPace());
    eventHub().unsubscribe(events_);
    ::unsetenv("TAVRIN_ENGINE_URL");
  }

  void script(const std::string& text) {
    auto s = parseEngineScript(*parseJSON(text));
    ASSERT_TRUE(s) << s.error().message();
    fake_.setScript(*s);
  }

  // Opens POST /api/chat and reads the answer's head.
  RawConn openChat(const std::string& body) {
    RawConn conn(server_.port());
    conn.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    auto head = conn.readHead();
    EXPECT_TRUE(head && head->status == 200);
    if (head) {
      EXPECT_EQ(head->headers.get("Content-Type"), "text/event-stream");
    }
    return conn;
  }

  // The next `data:` event of the stream; nullopt at its end.
  static std::optional<Json> nextEvent(RawConn& conn) {
    auto frame = conn.readChunkedUntil("\n\n", std::chrono::seconds(20));
    if (!frame) return std::nullopt;
    std::string_view f = *frame;
    EXPECT_TRUE(f.starts_with("data: ")) << f;
    auto j = parseJSON(f.substr(6, f.size() - 8));
    EXPECT_TRUE(j.has_value()) << f;
    return j ? std::optional<Json>(*j) : std::nullopt;
  }

  // How many "chats" broadcasts arrived so far.
  int chatsBroadcasts() {
    while (auto ev = events_->tryRecv()) {
      if ((*ev)->json().find("\"kind\":\"chats\"") != std::string::npos) ++chats_;
    }
    return chats_;
  }

  TempHome home_;
  FakeEngine fake_;
  RouteServer server_{[](RouteGroup& g) {
    turnRoutes(g);
    chatRoutes(g);
  }};
  std::shared_ptr<EventHub::Queue> events_;
  int chats_ = 0;
};

TEST_F(TurnRoutesTest, ChatStreamsTheTurnAndBroadcastsTheListAfterIt) {
  script(R"({"replies": [{"frames": [{"content": "Hello"}, {"finish": "stop"}]}]})");
  RawConn conn = openChat(R"({"text":"hi","mode":"fast"})");
  std::vector<Json> events;
  while (auto ev = nextEvent(conn)) events.push_back(std::move(*ev));
  ASSERT_GE(events.size(), 3u);
  const Json& first = events[0];
  EXPECT_EQ(first["type"], "turn");
  EXPECT_EQ(first["title"], "hi");
  auto chat = loadChat(first["chat_id"].get<std::string>());
  ASSERT_TRUE(chat);
  EXPECT_EQ(first["user_id"], chat->messages[0].id);
  EXPECT_EQ(events[1]["type"], "assistant_start");
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(chat->messages.back().content, "Hello");
  // The list goes out once per turn, when it starts: by the end of the stream it has come, and
  // no second copy follows the stream.
  EXPECT_EQ(chatsBroadcasts(), 1);
}

// A store key typed into a new chat's first message is sealed (and masked) by the turn, which may
// happen before the stream's first event is written: that event carries the title as masked then.
TEST_F(TurnRoutesTest, FirstEventCarriesTheTitleAsMaskedWhenItIsWritten) {
  const std::string key = "rk_test_51TitleKey9xyz";
  const std::string mask = "rk_test_…9xyz";
  script(R"({"replies": [{"frames": [{"content": "Connected."}, {"finish": "stop"}]}]})");
  // Sealed once the chat is saved, before the route writes the first event.
  setTurnStartHoldForTest(
      [&](const std::string& id) { EXPECT_TRUE(maskSecretInChats(id, key, mask)); });
  RawConn conn = openChat(toJSON(Json{{"text", "stripe key " + key}, {"mode", "fast"}}));
  setTurnStartHoldForTest(nullptr);
  auto first = nextEvent(conn);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["title"], "stripe key " + mask);
  while (nextEvent(conn)) {
  }
  auto chat = loadChat((*first)["chat_id"].get<std::string>());
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->title, (*first)["title"]);
}

// The first event goes out before the turn's tool can seal a store key the message holds.
TEST_F(TurnRoutesTest, FirstEventTitleNeverCarriesAStoreKeyTheMessageHolds) {
  script(R"({"replies": [{"frames": [{"content": "Sure."}, {"finish": "stop"}]}]})");
  RawConn conn = openChat(toJSON(
      Json{{"text", "connect my stripe please, key rk_test_51AbCdEfGhIjKlMn"}, {"mode", "fast"}}));
  auto first = nextEvent(conn);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["title"], "connect my stripe please, key rk_test_…KlMn");
  while (nextEvent(conn)) {
  }
}

TEST_F(TurnRoutesTest, BadRequestsAreRefusedBeforeTheStream) {
  struct Case {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"{not json", 400, nullptr},
      {"", 400, nullptr},
      {R"(["text"])", 400, "the request body must be a JSON object"},
      {R"({"chat_id":"nosuch","text":"hi"})", 400, "chat not found"},
      {R"({"chat_id":"../etc","text":"hi"})", 400, "chat not found"},
      {R"({"regenerate":true})", 400, "nothing to regenerate: the chat has no message yet"},
  };
  for (const Case& c : cases) {
    RawResponse r = server_.call("POST", "/api/chat", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    auto j = parseJSON(r.body);
    ASSERT_TRUE(j) << r.body;
    if (c.error) {
      EXPECT_EQ((*j)["error"], c.error) << c.body;
    } else {
      EXPECT_FALSE((*j)["error"].get<std::string>().empty());
    }
  }
  EXPECT_TRUE(fake_.requests().empty());
}

// The request is fine but the chat cannot be stored: our failure, not the caller's.
TEST_F(TurnRoutesTest, ChatThatCannotBeSavedIsAServerError) {
  std::filesystem::remove_all(home_.path("chats"));
  writeText(home_.path("chats"), "a file where the chats folder belongs");
  RawResponse r = server_.call("POST", "/api/chat", R"({"text":"hi"})");
  EXPECT_EQ(r.status, 500);
  auto j = parseJSON(r.body);
  ASSERT_TRUE(j) << r.body;
  EXPECT_TRUE((*j)["error"].get<std::string>().starts_with("saving chat")) << r.body;
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(TurnRoutesTest, SecondTurnInABusyChatIsRefused) {
  script(R"({"replies": [{"repeat": true, "frames": [{"content": "Hel"}, {"hang": true}]}]})");
  RawConn conn = openChat(R"({"text":"hi"})");
  auto first = nextEvent(conn);
  ASSERT_TRUE(first);
  const std::string chatID = (*first)["chat_id"];
  RawResponse busy =
      server_.call("POST", "/api/chat", R"({"chat_id":")" + chatID + R"(","text":"again"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ((*parseJSON(busy.body))["error"], "chat is busy");
  while (auto ev = nextEvent(conn)) {
    if ((*ev)["type"] == "content") break;
  }

  RawResponse stop = server_.call(
      "POST", "/api/stop", R"({"TurnID":")" + (*first)["turn_id"].get<std::string>() + R"("})");
  EXPECT_EQ(stop.body, "{\"ok\":true}\n");
  std::vector<Json> rest;
  while (auto ev = nextEvent(conn)) rest.push_back(std::move(*ev));
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back()["type"], "done");
  EXPECT_EQ(loadChat(chatID)->messages.back().content, "Hel\n\n*(stopped)*");
  EXPECT_TRUE(waitUntil([&] { return fake_.requests().back().clientGone; }));
}

// A stopped turn whose tool is still running keeps its chat busy until it has ended, so the tool's
// result is stored next to its call and not after a newer message.
TEST_F(TurnRoutesTest, StoppedTurnKeepsTheChatBusyUntilItsToolEnds) {
  auto release = std::make_shared<Channel<bool>>(1);
  struct Release {
    std::shared_ptr<Channel<bool>> gate;
    ~Release() { gate->trySend(true); }
  } releaseAtEnd{release};
  ToolRows rows;
  rows.videos.push_back(fakeToolRow("make_videos", "read"));
  // A tool that does not look at the turn's context: it ends when the test lets it.
  rows.videos.back().run = [release](const Context&, const Args&) {
    release->recv();
    return ToolOutcome{"clips made", true, std::nullopt};
  };
  assembleTools(std::move(rows));
  script(R"({"replies": [
      {"match": {"user_contains": "make clips"}, "frames": [{"tool_calls": [{"index": 0,
        "id": "call_1", "name": "make_videos", "arguments": "{\"what\":\"clips\"}"}]},
        {"finish": "tool_calls"}]},
      {"match": {"user_contains": "again"}, "frames": [{"content": "Second."},
        {"finish": "stop"}]}]})");
  RawConn conn = openChat(R"({"text":"make clips","mode":"fast"})");
  auto first = nextEvent(conn);
  ASSERT_TRUE(first);
  const std::string chatID = (*first)["chat_id"];
  const std::string turnID = (*first)["turn_id"];
  std::optional<Json> ev;
  while ((ev = nextEvent(conn)) && (*ev)["type"] != "tool_running") {
  }
  ASSERT_TRUE(ev);

  EXPECT_EQ(server_.call("POST", "/api/stop", R"({"TurnID":")" + turnID + R"("})").status, 200);
  const std::string again = R"({"chat_id":")" + chatID + R"(","text":"again","mode":"fast"})";
  RawResponse busy = server_.call("POST", "/api/chat", again);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(parseJSON(busy.body).value_or(Json())["error"], "chat is busy");

  release->trySend(true);
  std::vector<std::string> rest;
  while ((ev = nextEvent(conn))) rest.push_back((*ev)["type"]);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front(), "tool_result");
  EXPECT_EQ(rest.back(), "done");

  RawResponse second = server_.call("POST", "/api/chat", again);
  EXPECT_EQ(second.status, 200);
  auto chat = loadChat(chatID);
  ASSERT_TRUE(chat);
  std::vector<std::string> roles;
  for (const Message& m : chat->messages) roles.push_back(m.role);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "user", "assistant"}));
  EXPECT_EQ(chat->messages[2].tool_call_id, "call_1");
  EXPECT_EQ(chat->messages.back().content, "Second.");
  assembleTools();
}

TEST_F(TurnRoutesTest, ApproveReachesTheWaitingCallOnce) {
  script(R"({"replies": [
      {"match": {"tool_result": false}, "frames": [{"tool_calls": [{"index": 0, "id": "call_1",
        "name": "run_command", "arguments": "{\"command\":\"echo hi\"}"}]}, {"finish": "tool_calls"}]},
      {"match": {"tool_result": true}, "frames": [{"content": "Fine."}, {"finish": "stop"}]}]})");
  RawConn conn = openChat(R"({"text":"run it"})");
  std::string turnID;
  std::optional<Json> ev;
  while ((ev = nextEvent(conn)) && (*ev)["type"] != "approval") {
    if ((*ev)["type"] == "turn") turnID = (*ev)["turn_id"];
  }
  ASSERT_TRUE(ev);
  // The call is listed in the inbox right after its approval event is sent.
  ASSERT_TRUE(waitUntil([] { return inboxList().size() == 1; }));
  EXPECT_EQ(inboxList()[0].turn_id, turnID);

  const std::string decide =
      R"({"TurnID":")" + turnID + R"(","CallID":"call_1","Decision":"deny"})";
  EXPECT_EQ(server_.call("POST", "/api/approve", R"({"TurnID":"x","CallID":"call_1"})").status,
            404);
  RawResponse ok = server_.call("POST", "/api/approve", decide);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  std::vector<std::string> types;
  while ((ev = nextEvent(conn))) {
    types.push_back((*ev)["type"]);
    if ((*ev)["type"] == "tool_result") {
      EXPECT_TRUE((*ev)["output"].get<std::string>().starts_with("The user declined"));
    }
  }
  EXPECT_EQ(types.front(), "approval_done");
  // The wait is over: a late decision finds nothing.
  RawResponse late = server_.call("POST", "/api/approve", decide);
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ((*parseJSON(late.body))["error"], "no pending approval");
  EXPECT_TRUE(inboxList().empty());
}

TEST_F(TurnRoutesTest, CallerThatLeavesDoesNotStopTheTurn) {
  script(R"({"replies": [{"frames": [{"content": "one"}, {"content": " two", "delay_ms": 300},
      {"finish": "stop"}]}]})");
  std::string chatID;
  {
    RawConn conn = openChat(R"({"text":"count","mode":"fast"})");
    auto first = nextEvent(conn);
    ASSERT_TRUE(first);
    chatID = (*first)["chat_id"];
    while (auto ev = nextEvent(conn)) {
      if ((*ev)["type"] == "content") break;
    }
  }  // the caller goes away mid-answer
  EXPECT_TRUE(waitUntil([&] {
    auto chat = loadChat(chatID);
    return chat && chat->messages.size() == 2;
  }));
  EXPECT_EQ(loadChat(chatID)->messages[1].content, "one two");
  // Only the turn's start broadcast the list; the route left without its own.
  EXPECT_TRUE(waitUntil([&] { return !chatBusy(chatID); }));
  EXPECT_EQ(chatsBroadcasts(), 1);
}

// A caller that stops reading its stream is let go like one that left: the handler does not wait
// on it for the rest of the turn, and the turn runs to its end.
TEST_F(TurnRoutesTest, CallerThatStopsReadingIsLetGo) {
  AgentPace pace;
  pace.eventSendLimit = 200ms;
  setAgentPaceForTest(pace);
  // Far more than loopback buffers hold (a few MiB).
  setTurnBodyForTest([](Turn& t, Chat&, const std::string&) {
    for (int i = 0; i < 32; ++i) {
      Json e = turnEvent("content");
      e["delta"] = std::string(1 << 20, 'c');
      t.send(std::move(e));
    }
  });
  RawConn conn = openChat(R"({"text":"flood"})");
  EXPECT_TRUE(waitUntil([&] { return server_.connectionCount() == 0; }, 10s));
}

// A turn that is gone is stopped as far as the caller cares; a request that names no turn stops
// nothing and says so.
TEST_F(TurnRoutesTest, StopAnswersWhetherItNamedATurn) {
  const struct {
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {R"({"TurnID":"no-such-turn"})", 200, "{\"ok\":true}\n"},
      {R"({"chat_id":"c1"})", 400, "{\"error\":\"TurnID is required\"}\n"},
      {R"({"TurnID":""})", 400, "{\"error\":\"TurnID is required\"}\n"},
      {R"({"TurnID":7})", 400, "{\"error\":\"TurnID is required\"}\n"},
      {"garbage", 400, "{\"error\":\"TurnID is required\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RawResponse r = server_.call("POST", "/api/stop", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
}

}  // namespace
}  // namespace tavrin
