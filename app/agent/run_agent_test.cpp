/*
 * Drives chat turns from startTurn through the event stream to the stored chat, with a scripted
 * server in place of the model. The fixture resets settings and user-turn state and points
 * TAVRIN_ENGINE_URL at that server before each test. Tests that start a turn read its events to
 * the end before loading the chat, because the answer is saved while the turn runs in its own
 * thread.
 */
#include "agent/run_agent.h"

#include <gtest/gtest.h>

#include "agent/stream.h"
#include "agent/turn.h"
#include "agent/user_first.h"
#include "chat/store.h"
#include "runtime/gate/brain_gate.h"
#include "store/settings.h"
#include "tests/support/fake_llm.h"
#include "tests/support/temp_home.h"
#include "tests/support/turn_events.h"

namespace tavrin {
namespace {

// Turns answered by the scripted model server, reached through the brain gate as an outside
// server.
class RunAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initSettings();
    resetUserFirstForTest();
    setTurnBodyForTest(nullptr);
    ASSERT_TRUE(fake_.start());
    ::setenv("TAVRIN_ENGINE_URL", fake_.baseURL().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TAVRIN_ENGINE_URL"); }

  // Returns void because ASSERT_TRUE can only be used in a function without a return value.
  void script(const char* text) {
    auto s = parseLlmScript(*parseJSON(text));
    ASSERT_TRUE(s) << s.error().message();
    fake_.setScript(*s);
  }

  // Members are built before SetUp runs, so home_ exists by the time initSettings is called;
  // fake_, declared after it, is destroyed first.
  TempHome home_;
  FakeLlm fake_;
};

TEST_F(RunAgentTest, StreamsOneAnswerAndSavesItWithItsStatistics) {
  script(R"({"replies": [{"frames": [{"progress": {"total": 10, "processed": 10}},
      {"reasoning": "thinking"}, {"content": "Hello"}, {"content": " there"}, {"finish": "stop"},
      {"timings": true}]}]})");
  auto r = startTurn({.text = "Hi", .extra = "Be brief."});
  ASSERT_TRUE(r) << r.error().message();
  auto events = readAllEvents(*r->turn);
  // The finish frame produces no event of its own. The assistant_start and stats events are sent
  // by runAgent around the stream, and done ends the turn.
  EXPECT_EQ(eventTypes(events),
            (std::vector<std::string>{"assistant_start", "progress", "reasoning", "content",
                                      "content", "stats", "done"}));
  const std::string id = events[0]["id"];
  EXPECT_EQ(eventsOfType(events, "content")[1]["id"], id);
  Json stats = eventsOfType(events, "stats")[0]["stats"];
  EXPECT_TRUE(stats["tps"].is_number());
  EXPECT_TRUE(stats["seconds"].is_number());

  auto chat = loadChat(r->chat.id);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->messages.size(), 2u);
  const Message& answer = chat->messages[1];
  EXPECT_EQ(answer.id, id);
  EXPECT_EQ(answer.role, "assistant");
  EXPECT_EQ(answer.content, "Hello there");
  EXPECT_EQ(answer.reasoning, "thinking");
  // The saved statistics must match those sent in the stats event, as both come from the same
  // message field.
  EXPECT_EQ(answer.stats.at("tps"), stats["tps"]);

  // The request: JSON, streamed, the turn's extra instructions on the last user message.
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  Json body = reqs[0].json();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"].back()["content"], "Hi\n\nBe brief.");
  EXPECT_EQ(activeUserTurns(), 0);
}

TEST_F(RunAgentTest, FailedRequestEndsTheTurnWithItsError) {
  script(R"({"replies": [{"status": 500, "json": {"error": {"message": "out of memory"}}}]})");
  auto r = startTurn({.text = "Hi"});
  ASSERT_TRUE(r);
  auto errors = eventsOfType(readAllEvents(*r->turn), "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["text"], "engine error (500): out of memory");
  // Only the user's message is stored: a failed request must not leave an empty assistant message
  // behind.
  EXPECT_EQ(loadChat(r->chat.id)->messages.size(), 1u);
}

TEST_F(RunAgentTest, UnavailableBrainIsReportedAndReleased) {
  // No server: the gate waits for one until the turn is stopped.
  ::unsetenv("TAVRIN_ENGINE_URL");
  // The turn is cancelled before the call, so the wait for a server ends at once and the test
  // can't block on it.
  Turn turn(withCancel(Context()), {});
  turn.cancel();
  StreamResult r = streamCompletion(turn, "", Json::object(), "m1");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "engine request failed: the brain isn't available (context canceled)");
  EXPECT_TRUE(fake_.requests().empty());
  // Nothing is left holding the model.
  ASSERT_TRUE(brainLock().tryLock());
  brainLock().unlock();
}

TEST_F(RunAgentTest, StoppedTurnKeepsThePartialAnswer) {
  // The hang frame keeps the reply open after the first text, so the turn ends through the cancel
  // below, sent when that content event is read.
  script(R"({"replies": [{"frames": [{"content": "Half an"}, {"hang": true}]}]})");
  auto r = startTurn({.text = "Hi"});
  ASSERT_TRUE(r);
  std::vector<Json> events;
  while (auto ev = r->turn->events().recv()) {
    if (ev->value("type", "") == "content") r->turn->cancel();
    events.push_back(std::move(*ev));
  }
  // The cut stream counts as an answer to keep, not a failure, because content had arrived before
  // the stop.
  EXPECT_TRUE(eventsOfType(events, "error").empty());
  auto chat = loadChat(r->chat.id);
  ASSERT_EQ(chat->messages.size(), 2u);
  EXPECT_EQ(chat->messages[1].content, "Half an");
}

}  // namespace
}  // namespace tavrin
