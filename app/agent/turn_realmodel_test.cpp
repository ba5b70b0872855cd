// One streamed chat turn against the real llama-server (scripts/llama-server) with the tiny model
// (scripts/tiny-model); TAVRIN_TEST_LLAMA_SERVER / TAVRIN_TEST_TINY_MODEL override the scripts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/stream.h"
#include "agent/turn.h"
#include "agent/user_first.h"
#include "base/ids.h"
#include "runtime/engine/engine.h"
#include "store/settings.h"
#include "tests/support/background_process.h"
#include "tests/support/engine_fixtures.h"

namespace tavrin {
namespace {

// The user's HOME as the program started: the scripts keep their cache under the real one.
const std::string kRealHome = [] {
  const char* h = std::getenv("HOME");
  return std::string(h ? h : "");
}();

std::string fromEnvOrScript(const char* env, const std::string& script) {
  if (const char* v = std::getenv(env); v && *v) return v;
  return commandOutputLine(fmt::format("HOME='{}' '{}/scripts/{}' 2>/dev/null", kRealHome,
                                       TAVRIN_TEST_SOURCE_DIR, script));
}

class RealTurn : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    static const std::string server = fromEnvOrScript("TAVRIN_TEST_LLAMA_SERVER", "llama-server");
    static const std::string model = fromEnvOrScript("TAVRIN_TEST_TINY_MODEL", "tiny-model");
    ASSERT_FALSE(server.empty()) << "scripts/llama-server gave no binary";
    ASSERT_FALSE(model.empty()) << "scripts/tiny-model gave no model";
    ::setenv("TAVRIN_ENGINE_BIN", server.c_str(), 1);
    ::setenv("TAVRIN_MODEL_PATH", model.c_str(), 1);
    updateSettings([](Settings& s) { s.context_size = 2048; });
    EnginePace pace = enginePace();
    pace.healthPoll = std::chrono::milliseconds(700);
    pace.loadDeadline = std::chrono::minutes(5);
    setEnginePace(pace);
    chatEngine().setHardwareForTest(testHardware());
    resetUserFirstForTest();
  }
  void TearDown() override {
    chatEngine().Stop();
    EngineTest::TearDown();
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
  setTurnBodyForTest(nullptr);
}

}  // namespace
}  // namespace tavrin
