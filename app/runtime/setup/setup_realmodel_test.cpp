// Setup from the page's start request to a running real llama-server (scripts/llama-server) with
// the tiny model (scripts/tiny-model), as a first run does with TAVRIN_ENGINE_BIN and
// TAVRIN_MODEL_PATH set.
#include <gtest/gtest.h>

#include <optional>

#include "http/event_hub.h"
#include "net/http_client.h"
#include "runtime/engine/engine.h"
#include "runtime/setup/routes.h"
#include "runtime/setup/setup.h"
#include "store/settings.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/route_server.h"

namespace tavrin {
namespace {

// TearDown undoes SetUp in reverse: the job ends first, then the model server, then the route
// server, then the base fixture.
class RealSetup : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    const std::string server = realModelFile("TAVRIN_TEST_LLAMA_SERVER", "llama-server");
    const std::string model = realModelFile("TAVRIN_TEST_TINY_MODEL", "tiny-model");
    ASSERT_FALSE(server.empty()) << "scripts/llama-server gave no binary";
    ASSERT_FALSE(model.empty()) << "scripts/tiny-model gave no model";
    ::setenv("TAVRIN_ENGINE_BIN", server.c_str(), 1);
    ::setenv("TAVRIN_MODEL_PATH", model.c_str(), 1);
    // Starting from the defaults drops whatever settings came before, so just the two values set
    // below differ from a first run.
    updateSettings([](Settings& s) {
      s = defaultSettings();
      s.context_size = 2048;
      s.auto_tune = false;
    });
    // The current pace is read, changed and written back, so the fields not named here keep their
    // values.
    EnginePace pace = enginePace();
    pace.healthPoll = std::chrono::milliseconds(700);
    pace.loadDeadline = std::chrono::minutes(5);
    setEnginePace(pace);

    server_.emplace([](RouteGroup& g) { setupRoutes(g); });
  }
  void TearDown() override {
    // cancelSetup only marks the context, so the wait must follow: a job still under way could
    // start the model server again after Stop.
    cancelSetup();
    ASSERT_TRUE(waitUntil([] { return !setupJobActive(); }, std::chrono::minutes(2)));
    chatEngine().Stop();
    server_.reset();
    EngineTest::TearDown();
  }

  // Optional so that SetUp can build it after the environment and settings are ready, and TearDown
  // can destroy it before the base fixture goes.
  std::optional<RouteServer> server_;
};

TEST_F(RealSetup, StartRequestEndsWithTheModelServerReady) {
  // Subscribed before the request, since the job starts in the background and could send events
  // before a later subscription.
  auto events = eventHub().subscribe();
  auto answer =
      server_->call("POST", "/api/setup/start", R"({"model_id":"mini","user_name":"  Ana  "})");
  EXPECT_EQ(answer.body, "{\"ok\":true}\n");

  // The event stream reaches stage "done" (or a failure, which ends the wait too).
  Json last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // An empty result at the deadline ends the loop too; `last` then holds the latest setup event
  // seen, which the assertion below prints with the engine's log tail.
  while (auto e = events->recvUntil(Context(), deadline)) {
    Json ev = parseJSON((*e)->json()).value_or(Json());
    if (ev["kind"] != "setup") continue;
    last = ev["data"];
    if (last["stage"] == "done" || !last["error"].get<std::string>().empty()) break;
  }
  eventHub().unsubscribe(events);
  ASSERT_EQ(last["stage"], "done") << toJSON(last) << "\n" << chatEngine().tail(20);
  EXPECT_EQ(last["running"], false);

  // Read from the file rather than from getSettings(), so this proves the values reached the disk.
  Json file = parseJSON(readText(settingsPath())).value();
  EXPECT_EQ(file["setup_done"], true);
  EXPECT_EQ(file["user_name"], "Ana");
  EXPECT_EQ(file["model_id"], "mini");
  EXPECT_EQ(chatEngine().status(), "ready");
  HttpRequest req;
  req.url = chatEngine().baseURL() + "/health";
  auto h = httpClient().send(Context(), req);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

}  // namespace
}  // namespace tavrin
