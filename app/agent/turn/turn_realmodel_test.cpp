// One streamed chat turn against the real llama-server with the tiny model.
#include <gtest/gtest.h>

#include "agent/request/stream.h"
#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "base/ids.h"
#include "chat/store.h"
#include "platform/fs.h"
#include "runtime/engine/engine.h"
#include "runtime/setup/usage.h"
#include "tests/support/real_engine.h"

namespace tavrin {
namespace {

class RealTurn : public RealEngineTest {
 protected:
  void SetUp() override {
    RealEngineTest::SetUp();
    chatEngine().setHardwareForTest(testHardware());
    resetUserFirstForTest();
    resetUsageForTest();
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
    Json e = turnEvent("error");
    e["text"] = r.error->message();
    turn.send(std::move(e));
    return;
  }
  Json stats = turnEvent("stats");
  stats["id"] = id;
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
  while (auto ev = r->turn->events().recv()) {
    std::string type = ev->value("type", "");
    types.push_back(type);
    if (type == "content") content += ev->value("delta", "");
    if (type == "stats") stats = (*ev)["stats"];
    if (type == "error") ADD_FAILURE() << ev->value("text", "");
  }
  EXPECT_FALSE(content.empty());
  ASSERT_TRUE(stats) << "no stats event";
  EXPECT_TRUE((*stats)["tps"].is_number()) << toJSON(*stats);
  EXPECT_TRUE((*stats)["seconds"].is_number()) << toJSON(*stats);
  EXPECT_EQ(types.front(), "assistant_start");
  EXPECT_EQ(types.back(), "done");
  EXPECT_EQ(activeUserTurns(), 0);
}

// The whole agent loop against the real server: a mission turn with its own tool set, which in
// this binary (no tool table assembled) holds no tool, so the prompt fits the tiny model's
// 2048-token context.
TEST_F(RealTurn, AgentLoopAnswersAndStoresTheMessageWithStatistics) {
  // The random-weight model never ends its answer by itself: the server is started through a
  // wrapper that gives every request a limit of 24 tokens by default.
  const std::string wrapper = home_.path("llama-server-n24");
  ASSERT_TRUE(writeFileAtomic(
      wrapper,
      "#!/bin/sh\nexec '" + std::string(::getenv("TAVRIN_ENGINE_BIN")) + "' \"$@\" -n 24\n", 0755));
  ::setenv("TAVRIN_ENGINE_BIN", wrapper.c_str(), 1);
  auto started = chatEngine().Start(Context());
  ASSERT_TRUE(started) << started.error().message() << "\n" << chatEngine().tail(20);
  auto r = startTurn({.text = "Say hello.", .mode = "fast", .source = "mission"});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> types;
  std::optional<Json> stats;
  while (auto ev = r->turn->events().recv()) {
    std::string type = ev->value("type", "");
    types.push_back(type);
    if (type == "stats") stats = (*ev)["stats"];
    if (type == "error") ADD_FAILURE() << ev->value("text", "");
  }
  EXPECT_EQ(types.back(), "done");
  ASSERT_TRUE(stats) << "no stats event";
  EXPECT_GT((*stats)["ctx_used"].get<int64_t>(), 0);
  EXPECT_EQ((*stats)["n_ctx"], 2048);

  auto chat = loadChat(r->chat.id);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->messages.size(), 2u);
  EXPECT_EQ(chat->messages[1].role, "assistant");
  EXPECT_TRUE(chat->messages[1].stats.at("tps").is_number());
  EXPECT_EQ(usageDaysJSON().begin().value()["total"]["responses"], 1);
}

}  // namespace
}  // namespace tavrin
