/*
 * Runs the open routes through a real server and a scripted model server, checking both what the
 * caller gets back and what the model server was sent. The fixture sets up a temporary home and
 * known settings; a test that needs completions first calls useFake to publish the fake's address,
 * then reply to script its answer. Private values are planted in settings and memory so that their
 * absence from the outgoing request can be checked. The later tests cover failures and hang-ups,
 * where the brain hold must also be given back.
 */
#include "agent/turn/open_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/request/prompts.h"
#include "chat/memory_store.h"
#include "runtime/catalog/catalog.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/lean_mode.h"
#include "runtime/gate/brain_gate.h"
#include "store/settings.h"
#include "tests/support/fake_engine.h"
#include "tests/support/route_server.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

// The open routes over a real loopback connection, answered by the scripted model server.
class OpenApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initSettings();
    updateSettings([](Settings& s) {
      s.cloud_boost = "off";
      s.internet_tools = false;
      // Tests that expect a model name or prompt look up this same catalog entry instead of
      // spelling it out.
      s.model_id = modelCatalog().back().id;
      // Planted so that a test can search the outgoing request for it.
      s.user_name = "Rosalind";
    });
    ASSERT_TRUE(fake_.start());
  }
  // The environment belongs to the whole process, so an address left here would reach
  // ChatBeforeSetupIsNotReady, which needs none.
  void TearDown() override { ::unsetenv("TAVRIN_ENGINE_URL"); }

  void useFake() { ::setenv("TAVRIN_ENGINE_URL", fake_.baseURL().c_str(), 1); }

  // Takes one reply as a JSON object and wraps it in the script's list. The text must be valid
  // JSON, since the parse result is dereferenced directly.
  void reply(const std::string& spec) {
    auto s = parseEngineScript(*parseJSON(R"({"replies": [)" + spec + "]}"));
    ASSERT_TRUE(s) << s.error().message();
    fake_.setScript(*s);
  }

  // The completion requests the fake received.
  std::vector<FakeRequest> completions() const {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : fake_.requests()) {
      if (r.path == "/v1/chat/completions") out.push_back(r);
    }
    return out;
  }

  // Declared first, so the temporary home is made before the fake and the server and removed after
  // them.
  TempHome home_;
  FakeEngine fake_;
  RouteServer server_{RouteServer::Unguarded{openApiRoutes}};
};

TEST_F(OpenApiTest, PreflightAndHealthAnswerAnyOrigin) {
  RawResponse pre = server_.call("OPTIONS", "/chat", "", "Origin: https://example.org\r\n");
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Methods"), "GET,POST,OPTIONS");

  // Sets the status by hand; no model server has to run for the health route.
  chatEngine().setStatus("loading", "");
  RawResponse h = server_.call("GET", "/health", "", "Origin: https://example.org\r\n");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers.get("Access-Control-Allow-Origin"), "*");
  std::string base = modelCatalog().back().base;
  // Comparing the whole text also pins the member order and the closing newline.
  EXPECT_EQ(h.body, "{\"ok\":false,\"model\":\"Tavrin (" + base +
                        ")\",\"local_only\":true,\"note\":\"engine loading\"}\n");

  chatEngine().setStatus("ready", "");
  // An id outside the catalog finds no model, so the name loses its bracketed part.
  updateSettings([](Settings& s) { s.model_id = "not-in-the-catalog"; });
  h = server_.call("GET", "/health");
  EXPECT_EQ(h.body, R"({"ok":true,"model":"Tavrin","local_only":true,"note":"engine ready"})"
                    "\n");
  // The status outlives this test, so "ready" must not stay behind for later ones.
  chatEngine().setStatus("stopped", "");
}

TEST_F(OpenApiTest, ChatBeforeSetupIsNotReady) {
  // Without useFake the engine has no address, so the handler answers before it reaches the gate
  // or sends anything.
  RawResponse r =
      server_.call("POST", "/chat", R"({"message":"hi"})", "Origin: https://example.org\r\n");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"engine not ready\"}\n");
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_TRUE(completions().empty());
}

// A page on any origin gets a completion, never the chat context: memory, the user's name and
// lessons stay out of it.
TEST_F(OpenApiTest, ChatAnswersWithoutTheChatContext) {
  useFake();
  // The digits are a marker: the end of the test searches the raw request for them.
  ASSERT_TRUE(addMemory("my code is 4812").has_value());
  reply(R"({"frames": [{"content": "Hello there"}, {"timings": true}]})");
  // The max_new of 0 counts as not given, so no max_tokens may be sent, while 0.2 must replace the
  // fast mode's temperature.
  RawResponse r = server_.call("POST", "/chat", R"({"message":"hi","max_new":0,"temperature":0.2})",
                               "Origin: https://example.org\r\n");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "*");
  auto answer = parseJSON(r.body);
  ASSERT_TRUE(answer.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer->items()) keys.push_back(k);
  // A vector comparison, so the order of the members counts as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"reply", "seconds", "tok_per_s", "model", "local_only"}));
  EXPECT_EQ((*answer)["reply"], "Hello there");
  EXPECT_TRUE((*answer)["seconds"].is_number());
  EXPECT_TRUE((*answer)["tok_per_s"].is_number());
  EXPECT_EQ((*answer)["model"], "Tavrin");
  EXPECT_EQ((*answer)["local_only"], true);

  auto sent = completions();
  ASSERT_EQ(sent.size(), 1u);
  Json body = sent[0].json();
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["model"], "tavrin");
  EXPECT_EQ(body["reasoning_effort"], "none");
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"],
            openSystemPrompt(modelByID(getSettings().model_id), isLean()));
  EXPECT_EQ(body["messages"][1], (Json{{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(sent[0].body.find("4812"), std::string::npos);
  EXPECT_EQ(sent[0].body.find("Rosalind"), std::string::npos);
}

// The prompt a page on any origin gets is the assistant's own, without the workspace folder: that
// path names the user's home folder (and so often the user) to every website.
TEST_F(OpenApiTest, PromptCarriesNoLocalPath) {
  const std::string workspace = home_.path("home/rosalind.franklin/Tavrin");
  updateSettings([&](Settings& s) { s.workspace = workspace; });
  const ModelSpec* model = modelByID(getSettings().model_id);
  for (bool lean : {false, true}) {
    SCOPED_TRACE(lean);
    // Shows that the full prompt does name the workspace; without this the absence checks below
    // could pass for the wrong reason.
    ASSERT_NE(systemPrompt(model, {}, {}, lean).find(workspace), std::string::npos);
    const std::string open = openSystemPrompt(model, lean);
    EXPECT_EQ(open.find("rosalind.franklin"), std::string::npos) << open;
    EXPECT_EQ(open.find(home_.path("")), std::string::npos) << open;
    EXPECT_TRUE(open.starts_with("You are Tavrin")) << open;
  }
  // Checks the request as it would be sent, in case the path got in outside the system prompt.
  const std::string sent = toJSON(openChatRequest(Json{{"message", "where do you live?"}}));
  EXPECT_EQ(sent.find("rosalind.franklin"), std::string::npos) << sent;
}

TEST_F(OpenApiTest, RequestFollowsTheBodyAndTheFastSampling) {
  const ModelSpec* model = modelByID(getSettings().model_id);
  Json fast = samplingFor(model, "fast");
  // The cases take their expected default from this member, so it has to exist.
  ASSERT_TRUE(fast.contains("temperature"));
  struct Case {
    std::string body;
    std::string message;
    Json maxTokens;    // null: absent
    Json temperature;  // the value sent
  };
  // In order: text that does not parse, JSON that is not an object, members of the wrong type, a
  // valid limit, and a member name in other letter case with a negative limit. The first three act
  // like an empty object, and -3 sends no max_tokens.
  for (const auto& c : std::vector<Case>{
           {"", "", nullptr, fast["temperature"]},
           {"[]", "", nullptr, fast["temperature"]},
           {R"({"max_new":"x","temperature":"hot"})", "", nullptr, fast["temperature"]},
           {R"({"message":"a","max_new":200})", "a", 200, fast["temperature"]},
           {R"({"MESSAGE":"b","max_new":-3,"temperature":1})", "b", nullptr, 1.0},
       }) {
    SCOPED_TRACE(c.body);
    auto parsed = parseJSON(c.body);
    Json req = openChatRequest(parsed ? *parsed : Json());
    EXPECT_EQ(req["messages"][1]["content"], c.message);
    EXPECT_EQ(req.contains("max_tokens") ? req["max_tokens"] : Json(), c.maxTokens);
    EXPECT_EQ(req["temperature"], c.temperature);
    // The caller's values may replace only the temperature; the rest of the sampling must arrive
    // unchanged.
    for (const auto& [k, v] : fast.items()) {
      if (k != "temperature") {
        EXPECT_EQ(req[k], v) << k;
      }
    }
  }
}

TEST_F(OpenApiTest, LargeMessagesAndEmptyBodiesStillComplete) {
  useFake();
  // With "repeat" the single scripted reply serves both calls below.
  reply(R"({"repeat": true, "frames": [{"content": "ok"}]})");
  // 10 << 20 is 10,485,760 characters, so the message must pass through both servers without being
  // cut or refused for its size.
  std::string big(10 << 20, 'm');
  RawResponse r = server_.call("POST", "/chat", R"({"message":")" + big + R"("})");
  EXPECT_EQ(r.status, 200);
  // An empty body does not parse, so it becomes an empty object and the user message is sent as
  // "".
  r = server_.call("POST", "/chat", "");
  EXPECT_EQ(r.status, 200);
  auto sent = completions();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json()["messages"][1]["content"], big);
  EXPECT_EQ(sent[1].json()["messages"][1]["content"], "");
}

TEST_F(OpenApiTest, ModelServerFailures) {
  useFake();
  struct Case {
    std::string reply;
    int status;
    std::string body;  // a prefix of the answer
  };
  // The model server's own status is not passed on: a 500 with HTML and a 200 without choices both
  // give the caller 200 and an empty reply. Only a broken transfer, here a connection dropped
  // partway, becomes a 502.
  for (
      const auto& c : std::vector<Case>{
          {R"({"status": 500, "content_type": "text/html", "text": "<html>boom</html>"})", 200,
           R"({"reply":"","seconds":)"},
          {R"({"status": 200, "json": {"choices": []}})", 200, R"({"reply":"","seconds":)"},
          {R"({"status": 200, "text": "{\"choices\":[{\"message\":{\"content\":\"cut", "drop_after": 20})",
           502, R"({"error":"POST http://127.0.0.1:)"},
      }) {
    SCOPED_TRACE(c.reply);
    reply(c.reply);
    RawResponse r = server_.call("POST", "/chat", R"({"message":"hi"})");
    EXPECT_EQ(r.status, c.status);
    // Only the start is compared, because the seconds and the port differ from run to run.
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body);
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "*");
  }
  // No brain hold is left behind by any of them.
  ASSERT_TRUE(brainLock().tryLock());
  // The successful tryLock took the lock, so it must be given back or later completions could not
  // get the brain.
  brainLock().unlock();
}

// The brain is held for the whole completion, and a caller that hangs up ends the model server's
// request instead of leaving it running.
TEST_F(OpenApiTest, HoldsTheBrainAndCancelsWhenTheCallerLeaves) {
  useFake();
  // The delay is ten minutes, so within this test the request can end only by being cancelled.
  reply(R"({"delay_ms": 600000, "json": {"choices": []}})");
  std::string body = R"({"message":"hi"})";
  // A raw connection lets the test hang up in the middle of a request.
  RawConn conn(server_.port());
  conn.send("POST /chat HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
  // The handler passes the gate before it sends, so once the fake has the request the brain is
  // surely held.
  ASSERT_TRUE(waitUntil([&] { return completions().size() == 1; }));
  EXPECT_FALSE(brainLock().tryLock());
  conn.close();
  EXPECT_TRUE(waitUntil([&] {
    // The size check also shows that the cancelled request was not sent again.
    auto sent = completions();
    return sent.size() == 1 && sent[0].clientGone;
  }));
  // The server's thread lets go of the brain shortly after the cancel, so this polls, and unlocks
  // at once when it gets the lock.
  EXPECT_TRUE(waitUntil([] {
    if (!brainLock().tryLock()) return false;
    brainLock().unlock();
    return true;
  }));
}

}  // namespace
}  // namespace tavrin
