// Setup from the page's start request to a running real llama-server (scripts/llama-server) with
// the tiny model (scripts/tiny-model), as a first run does with TAVRIN_ENGINE_BIN and
// TAVRIN_MODEL_PATH set.
#include <gtest/gtest.h>

#include <memory>

#include "http/event_hub.h"
#include "http/event_stream.h"
#include "http/listen_port.h"
#include "http/server.h"
#include "net/http_client.h"
#include "platform/tcp_socket.h"
#include "runtime/engine/engine.h"
#include "runtime/routes.h"
#include "runtime/setup.h"
#include "store/settings.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/raw_http_client.h"

namespace tavrin {
namespace {

// Runs an HTTP server with just the setup routes on a loopback port, against the real binary and
// model. The port is process-wide state, so SetUp saves the old value and TearDown puts it back.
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
    // Starts from the defaults, so nothing stored earlier decides how this run goes.
    updateSettings([](Settings& s) {
      s = defaultSettings();
      s.context_size = 2048;
      s.auto_tune = false;
    });
    // Works on a copy of the current pace, so the timings not named here keep their values.
    EnginePace pace = enginePace();
    pace.healthPoll = std::chrono::milliseconds(700);
    pace.loadDeadline = std::chrono::minutes(5);
    setEnginePace(pace);

    // Port 0 lets the system pick a free port; the real number is read back from the socket.
    auto fd = openLoopbackListener(0);
    ASSERT_TRUE(fd.has_value());
    port_ = socketLocalPort(*fd);
    savedPort_ = listenPort();
    setListenPort(port_);
    Router r;
    RouteGroup group(r);
    setupRoutes(group);
    // The handler keeps its own shared pointer, so the router lives on after SetUp returns.
    auto router = std::make_shared<const Router>(std::move(r));
    server_ = std::make_unique<HttpServer>(
        [router](Request& req, ResponseWriter& w) { router->serve(req, w); });
    ASSERT_TRUE(server_->start(*fd).has_value());
  }
  void TearDown() override {
    // The cancel is followed by a wait for the job to end before the engine is stopped, since a
    // job still at work could start the engine again.
    cancelSetup();
    ASSERT_TRUE(waitUntil([] { return !setupJobActive(); }, std::chrono::minutes(2)));
    chatEngine().Stop();
    server_.reset();
    setListenPort(savedPort_);
    EngineTest::TearDown();
  }

  int port_ = 0;
  int savedPort_ = 0;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(RealSetup, StartRequestEndsWithTheModelServerReady) {
  // Subscribes before the request is sent, so no event from the job's first moments is missed.
  auto events = eventHub().subscribe();
  RawConn conn(port_);
  // The spaces around the name are there to show that the stored name is trimmed to "Ana".
  const std::string body = R"({"model_id":"mini","user_name":"  Ana  "})";
  conn.send("POST /api/setup/start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
            body);
  auto answer = conn.readResponse();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "{\"ok\":true}\n");

  // The event stream reaches stage "done" (or a failure, which ends the wait too).
  Json last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (auto e = events->recvUntil(Context(), deadline)) {
    // An event that can't be parsed becomes a null value, whose kind isn't "setup", so it is
    // skipped.
    Json ev = parseJSON(**e).value_or(Json());
    if (ev["kind"] != "setup") continue;
    last = ev["data"];
    if (last["stage"] == "done" || !last["error"].get<std::string>().empty()) break;
  }
  eventHub().unsubscribe(events);
  ASSERT_EQ(last["stage"], "done") << toJSON(last) << "\n" << chatEngine().tail(20);
  EXPECT_EQ(last["running"], false);

  // Reads the settings file itself, which shows that the result was written to disk and not just
  // held in memory.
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
