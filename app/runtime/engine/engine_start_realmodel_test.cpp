// The engine start against the real llama-server (scripts/llama-server) with the tiny model
// (scripts/tiny-model); TAVRIN_TEST_LLAMA_SERVER / TAVRIN_TEST_TINY_MODEL override the scripts.
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/engine_key.h"
#include "store/settings.h"
#include "tests/support/real_engine.h"

namespace tavrin {
namespace {

// Gives each test its own Engine on top of the real-server fixture.
class RealEngine : public RealEngineTest {
 protected:
  void SetUp() override {
    RealEngineTest::SetUp();
    // Set before any Start, so that the arguments are built from the fixture's hardware and not
    // from the machine running the test.
    engine_.setHardwareForTest(testHardware());
  }
  Engine engine_;
};

TEST_F(RealEngine, StartsTheTinyModelAndAnswersHealth) {
  auto r = engine_.Start(Context());
  // On failure the message includes the last 20 log lines, where the server's own reason is likely
  // to be.
  ASSERT_TRUE(r) << r.error().message() << "\n" << engine_.tail(20);
  Json snap = engine_.snapshot();
  EXPECT_EQ(snap["status"], "ready");
  EXPECT_EQ(snap["n_ctx"], 2048);
  EXPECT_FALSE(snap["build"].get<std::string>().empty());
  HttpRequest req;
  req.url = engine_.baseURL() + "/health";
  auto h = httpClient().send(Context(), req);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  // Everything else needs this start's key.
  req.url = engine_.baseURL() + "/props";
  // Sent directly, without addEngineKey, so the request carries no key and the server must refuse
  // it.
  auto p = httpClient().send(Context(), req);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 401);
  // The lookup accepts the full address with its path, because only the port is used to find the
  // key.
  req.headers.emplace_back("Authorization", "Bearer " + engineKeyFor(req.url));
  p = httpClient().send(Context(), req);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
  std::string log = readText(home_.path("logs/engine.log"));
  // The engine writes the command line as the first log line before it spawns the server, so the
  // flags can be checked there.
  std::string first = log.substr(0, log.find('\n'));
  EXPECT_NE(first.find("--alias tavrin"), std::string::npos);
  EXPECT_NE(first.find("--host 127.0.0.1"), std::string::npos);
  // The 1 is the newline after the command line; anything beyond it was printed by the server.
  EXPECT_GT(log.size(), first.size() + 1);  // the server's own lines follow
  engine_.Stop();
}

// The projector file exists but holds only 4096 letters, so the start with vision must fail and a
// later attempt without it must succeed.
TEST_F(RealEngine, GarbageProjectorFallsBackToVisionOff) {
  updateSettings([](Settings& s) { s.vision = true; });
  std::string mmproj = home_.path("garbage.mmproj.gguf");
  writeText(mmproj, std::string(4096, 'g'));
  ::setenv("TAVRIN_MMPROJ_PATH", mmproj.c_str(), 1);
  auto r = engine_.Start(Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(engine_.snapshot()["vision"], false);
  // A count of exactly 1 shows that the vision start was not repeated with the same settings.
  EXPECT_EQ(logCount("[engine] starting mini variant=custom vision=true"), 1);
  // "engine exited" is the error given when the process ends before /health answers 200, so this
  // failure was an early exit and not a timeout.
  EXPECT_EQ(logCount("vision=true profile=Fast failed: engine exited"), 1);
  engine_.Stop();
}

}  // namespace
}  // namespace tavrin
