// One streamed chat turn against the real llama-server with the tiny model.
#include <gtest/gtest.h>

#include "agent/stream.h"
#include "agent/turn.h"
#include "agent/user_first.h"
#include "base/ids.h"
#include "runtime/engine/engine.h"
#include "tests/support/real_engine.h"

namespace tavrin {
namespace {

// Runs turns against a started engine; the body and the engine are process-wide, so TearDown stops
// the one and drops the other before the base class cleans up.
class RealTurn : public RealEngineTest {
 protected:
  void SetUp() override {
    RealEngineTest::SetUp();
    chatEngine().setHardwareForTest(testHardware());
    resetUserFirstForTest();
  }
  void TearDown() override {
    chatEngine().Stop();
    setTurnBodyForTest(nullptr);
    RealEngineTest::TearDown();
  }
};

// The random-weight model writes until its context is full and its text need not parse as the
// template's format, so the turn asks for a few tokens at temperature 0.
void shortAnswer(Turn& turn, Chat& chat, const std::string&) {
  // One id ties the start, the streamed text and the statistics to the same message.
  const std::string id = newID();
  Json start = turnEvent("assistant_start");
  start["id"] = id;
  turn.send(std::move(start));
  Json body = {
      {"model", "tavrin"},
      {"messages", Json::array({{{"role", "user"}, {"content", chat.messages.back().content}}})},
      {"stream", true},
      {"return_progress", true},
      {"max_tokens", 8},
      {"temperature", 0}};
  StreamResult r = streamCompletion(turn, "", body, id);
  if (r.error) {
    // The failure travels as an event, since the body has no return value; the test's read loop
    // turns it into a test failure.
    Json e = turnEvent("error");
    e["text"] = r.error->message();
    turn.send(std::move(e));
    return;
  }
  Json stats = turnEvent("stats");
  stats["id"] = id;
  // Missing statistics still give an event, with an empty object, so the test then fails on "tps"
  // and prints what it got.
  stats["stats"] = mapToJSON(r.stats.value_or(std::map<std::string, Json>{}));
  turn.send(std::move(stats));
}

TEST_F(RealTurn, StreamsOneAnswerWithStatistics) {
  auto started = chatEngine().Start(Context());
  ASSERT_TRUE(started) << started.error().message() << "\n" << chatEngine().tail(20);
  setTurnBodyForTest(shortAnswer);
  auto r = startTurn({.text = "Say hello."});
  ASSERT_TRUE(r) << r.error().message();
  std::string content;
  std::optional<Json> stats;
  std::vector<std::string> types;
  // recv() waits for the next event and comes back empty once the stream is closed, so the loop
  // ends after "done" without a timeout of its own.
  while (auto ev = r->turn->events().recv()) {
    std::string type = ev->value("type", "");
    types.push_back(type);
    if (type == "content") content += ev->value("delta", "");
    if (type == "stats") stats = (*ev)["stats"];
    if (type == "error") ADD_FAILURE() << ev->value("text", "");
  }
  EXPECT_FALSE(content.empty());
  ASSERT_TRUE(stats) << "no stats event";
  // The generated text is unpredictable, so the checks cover just its presence, the types of the
  // numbers and the first and last events.
  EXPECT_TRUE((*stats)["tps"].is_number()) << toJSON(*stats);
  EXPECT_TRUE((*stats)["seconds"].is_number()) << toJSON(*stats);
  EXPECT_EQ(types.front(), "assistant_start");
  EXPECT_EQ(types.back(), "done");
  EXPECT_EQ(activeUserTurns(), 0);
}

}  // namespace
}  // namespace tavrin
