/*
 * Checks the scripted model server at two levels. The first tests call the script parser and the
 * request matcher directly, with no server; the rest start a FakeEngine in the fixture and talk to
 * it over HTTP. There a script, written inline or loaded from the scripts directory, is handed to
 * the server, a test client posts requests, and the answers are taken apart as event streams or
 * plain JSON. Scripted replies are used up as requests match them, so the order of requests within
 * a test matters.
 */
#include "tests/support/fake_engine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"
#include "tests/support/test_client.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// The directory macro comes from the build. An empty name gives the scripts directory itself,
// which ShippedScriptsLoad walks through.
std::string scriptPath(const std::string& name) {
  return std::string(TAVRIN_TEST_SOURCE_DIR) + "/tests/support/scripts/" + name;
}

// The text must be valid JSON, as the parse result is used unchecked. A script that is refused
// marks the test as failed but does not stop it; the caller goes on with an empty script.
EngineScript script(const char* text) {
  auto s = parseEngineScript(*parseJSON(text));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? *s : EngineScript{};
}

Json chatBody(const std::string& user, bool stream, Json extra = Json::object()) {
  Json b = {{"model", "tavrin"},
            {"messages", Json::array({{{"role", "user"}, {"content", user}}})},
            {"stream", stream}};
  // Members of extra replace those set above, so {"model": "m1"} changes the model.
  for (const auto& [k, v] : extra.items()) b[k] = v;
  return b;
}

// Waits for the whole answer or the client's timeout. The server must be running, since its
// address is asked for here.
TestResponse post(const FakeEngine& fake, const std::string& path, const Json& body) {
  TestRequest r;
  r.method = "POST";
  r.path = path;
  r.body = toJSON(body);
  return sendTestRequest(fake.baseURL(), r);
}

std::vector<Json> chunks(const TestResponse& res) {
  std::vector<Json> out;
  for (const auto& d : sseData(res.body)) {
    // Data that is not JSON becomes the text "bad" instead of being skipped, so the chunk count
    // and the indexes after it stay right. The end marker is left out; tests look for it in the
    // raw body.
    if (d != "[DONE]") out.push_back(parseJSON(d).value_or(Json("bad")));
  }
  return out;
}

// Runs a table of conditions against two requests. The rows with {} show what a match without a
// path takes: the chat endpoints with and without /v1, but not /completion.
TEST(EngineMatch, ChecksEachCondition) {
  Json toolTurn = {{"messages", Json::array({{{"role", "user"}, {"content", "weather in Oslo"}},
                                             {{"role", "assistant"}, {"content", ""}},
                                             {{"role", "tool"}, {"content", "12C"}}})},
                   {"tool_choice", "required"},
                   {"model", "m1"},
                   {"stream", true}};
  // Here the tool message stands before the user message and the content is a list of parts, which
  // covers the turn boundary and the joining of text parts. It also has no model, stream or
  // tool_choice member.
  Json firstTurn = {
      {"messages",
       Json::array({{{"role", "tool"}, {"content", "old"}},
                    {{"role", "user"},
                     {"content", Json::array({{{"type", "text"}, {"text", "hi there"}}})}}})}};
  struct Case {
    const char* match;
    const char* path;
    int step;
    // A reference, so both bodies have to stay alive as long as the table.
    const Json& body;
    bool want;
  } cases[] = {
      {R"({})", "/v1/chat/completions", 1, firstTurn, true},
      {R"({})", "/chat/completions", 1, firstTurn, true},
      {R"({})", "/completion", 0, firstTurn, false},
      {R"({"step": 2})", "/v1/chat/completions", 1, firstTurn, false},
      {R"({"step": 2})", "/v1/chat/completions", 2, firstTurn, true},
      {R"({"user_contains": "Oslo"})", "/v1/chat/completions", 1, toolTurn, true},
      {R"({"user_contains": "there"})", "/v1/chat/completions", 1, firstTurn, true},
      {R"({"user_contains": "Oslo"})", "/v1/chat/completions", 1, firstTurn, false},
      {R"({"tool_result": true})", "/v1/chat/completions", 1, toolTurn, true},
      // A tool message before the last user message belongs to an earlier turn.
      {R"({"tool_result": true})", "/v1/chat/completions", 1, firstTurn, false},
      {R"({"tool_result": false})", "/v1/chat/completions", 1, firstTurn, true},
      {R"({"tool_choice": "required"})", "/v1/chat/completions", 1, toolTurn, true},
      {R"({"tool_choice": ""})", "/v1/chat/completions", 1, firstTurn, true},
      {R"({"tool_choice": "none"})", "/v1/chat/completions", 1, toolTurn, false},
      {R"({"stream": true, "model": "m1"})", "/v1/chat/completions", 1, toolTurn, true},
      {R"({"stream": true})", "/v1/chat/completions", 1, firstTurn, false},
      {R"({"path": "/slots/*"})", "/slots/0", 0, firstTurn, true},
      {R"({"path": "/health"})", "/props", 0, firstTurn, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.match) + " " + c.path);
    // The condition goes through the real parser as a one-reply script in the bare list form, so
    // the parser's defaults are checked along with the matcher.
    auto s = parseEngineScript(Json::array({{{"match", *parseJSON(c.match)}}}));
    ASSERT_TRUE(s.has_value());
    EngineRequestView view{c.path, c.step, c.body, toJSON(c.body)};
    EXPECT_EQ(llmMatches(s->replies[0].match, view), c.want);
  }
}

TEST(EngineScript, RejectsMalformedScripts) {
  // Each text breaks a different rule: replies not a list, a reply not an object, frames not a
  // list, a frame not an object, a step that is no whole number, and a status that is no number.
  const char* bad[] = {R"({"replies": {}})",
                       R"({"replies": [1]})",
                       R"({"replies": [{"frames": {}}]})",
                       R"({"replies": [{"frames": [1]}]})",
                       R"({"replies": [{"match": {"step": "one"}}]})",
                       R"({"replies": [{"status": "x"}]})"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseEngineScript(*parseJSON(text)).has_value());
  }
}

// Loads what lies in the scripts directory, so a file put there that is not a valid script fails
// this test.
TEST(EngineScript, ShippedScriptsLoad) {
  for (const auto& e : std::filesystem::directory_iterator(scriptPath(""))) {
    SCOPED_TRACE(e.path().string());
    auto s = loadEngineScript(e.path().string());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  }
}

// Owns the server for one test. GoogleTest makes a new fixture object for each test, so no replies
// or recorded requests carry over.
class FakeEngineTest : public ::testing::Test {
 protected:
  void start(EngineScript s, FakeEngineOptions opts = {}) {
    fake = std::make_unique<FakeEngine>(std::move(s), opts);
    // A failed assertion here only leaves this helper; the test body that called it still runs on.
    ASSERT_TRUE(fake->start().has_value());
  }
  std::unique_ptr<FakeEngine> fake;
};

// Sends the same user text twice. The second request also carries a tool result, which makes it
// the next turn and brings the script's second reply.
TEST_F(FakeEngineTest, StreamsToolCallFramesInScriptOrder) {
  auto s = loadEngineScript(scriptPath("tool_call.json"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  start(*s);
  TestResponse res = post(*fake, "/v1/chat/completions", chatBody("read notes", true));
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("data: [DONE]\n\n"), std::string::npos);
  auto c = chunks(res);
  // Must stop the test when the count is off, because the lines below index up to 10. Chunk 0 is
  // the opening role chunk that renderChatReply adds, so the script's own frames start at c[1].
  ASSERT_EQ(c.size(), 11u);
  EXPECT_EQ(c[1]["prompt_progress"]["processed"], 60);
  EXPECT_EQ(c[3]["choices"][0]["delta"]["reasoning_content"], "The user wants a file read.");
  EXPECT_EQ(c[4]["choices"][0]["delta"]["content"], "Let me look.");
  // Tool calls arrive with index 1 first, then 0, and their arguments in pieces.
  EXPECT_EQ(c[5]["choices"][0]["delta"]["tool_calls"][0]["index"], 1);
  EXPECT_EQ(c[5]["choices"][0]["delta"]["tool_calls"][0]["function"]["name"], "list_dir");
  EXPECT_EQ(c[6]["choices"][0]["delta"]["tool_calls"][0]["index"], 0);
  // A later piece of a call brings arguments only; the id came with the first piece.
  EXPECT_FALSE(c[7]["choices"][0]["delta"]["tool_calls"][0].contains("id"));
  EXPECT_EQ(c[9]["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_TRUE(c[10]["timings"].contains("predicted_per_second"));
  // Fits the default count: one reasoning piece and one content piece make 2, and tool call pieces
  // add nothing.
  EXPECT_EQ(c[10]["usage"]["completion_tokens"], 2);

  // Step two (with the tool result) streams a character split over two writes.
  Json second = chatBody("read notes", true);
  // The messages are now user, assistant, tool. The tool message comes after the last user
  // message, which is what tool_result true looks for.
  second["messages"].push_back({{"role", "assistant"}, {"content", ""}});
  second["messages"].push_back({{"role", "tool"}, {"content", "hello"}});
  res = post(*fake, "/v1/chat/completions", second);
  ASSERT_EQ(res.status, 200);
  bool splitInside = false;
  for (const auto& p : res.pieces) {
    // 0xC3 is the first of the two bytes of "é". A received piece that ends with it shows that the
    // character reached the client in halves.
    if (!p.empty() && static_cast<unsigned char>(p.back()) == 0xC3) splitInside = true;
  }
  EXPECT_TRUE(splitInside);
  std::string text;
  for (const auto& j : chunks(res)) {
    // Chunks that carry only figures have an empty choices list.
    if (j["choices"].empty()) continue;
    auto& d = j["choices"][0]["delta"];
    // The opening chunk has content null, so being present is not enough.
    if (d.contains("content") && d["content"].is_string()) text += d["content"].get<std::string>();
  }
  // Joined again, the text must hold the "é" whole, which shows the split lost no byte.
  EXPECT_EQ(text, "The file says hello. Café done.");
  EXPECT_EQ(fake->unusedReplies(), 0u);
  EXPECT_TRUE(fake->failures().empty());
}

// The script's first reply again, asked for without streaming: the pieces must arrive joined in
// one message.
TEST_F(FakeEngineTest, PlainRequestGetsTheAssembledAnswer) {
  auto s = loadEngineScript(scriptPath("tool_call.json"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  start(*s);
  TestResponse res = post(*fake, "/v1/chat/completions", chatBody("read notes", false));
  ASSERT_EQ(res.status, 200);
  Json j = *parseJSON(res.body);
  Json msg = j["choices"][0]["message"];
  EXPECT_EQ(msg["content"], "Let me look.");
  EXPECT_EQ(msg["reasoning_content"], "The user wants a file read.");
  ASSERT_EQ(msg["tool_calls"].size(), 2u);
  // Merged calls keep the order they were first seen in, so entry 0 is the call streamed with
  // index 1, and entry 1 is the one with index 0.
  EXPECT_EQ(msg["tool_calls"][0]["id"], "call_b");
  EXPECT_EQ(msg["tool_calls"][0]["function"]["arguments"], "{\"path\":\".\"}");
  EXPECT_EQ(msg["tool_calls"][1]["function"]["arguments"], "{\"path\":\"notes.txt\"}");
  EXPECT_EQ(j["choices"][0]["finish_reason"], "tool_calls");
}

// A chat request that no reply matches must not get a made-up answer: it gets status 500 and is
// noted as a failure, and the scripted reply stays unused.
TEST_F(FakeEngineTest, UnmatchedChatRequestIsA500Failure) {
  start(
      script(R"({"replies": [{"match": {"user_contains": "x"}, "frames": [{"content": "y"}]}]})"));
  TestResponse res = post(*fake, "/v1/chat/completions", chatBody("something else", true));
  EXPECT_EQ(res.status, 500);
  auto failures = fake->failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].note, "no scripted reply");
  EXPECT_EQ(fake->unusedReplies(), 1u);
}

// The requests differ only in the user text. The first three rows get a 200 stream that then goes
// wrong in its own way; the last two are refused with an HTTP status and never stream.
TEST_F(FakeEngineTest, FaultScriptsAnswerAsWritten) {
  auto s = loadEngineScript(scriptPath("stream_faults.json"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  start(*s);
  struct Case {
    const char* user;
    int status;
    bool clientError;  // the transfer broke
    const char* inBody;
    bool done;
  } cases[] = {
      {"raw", 200, false,
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"crlf\"}}]}\r\n", false},
      {"error", 200, false, "\"message\":\"the model crashed mid-answer\"", true},
      {"drop", 200, true, "partial", false},
      {"too long", 400, false, "exceeds the available context size", false},
      {"plain", 502, false, "Bad Gateway", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    TestResponse res = post(*fake, "/v1/chat/completions", chatBody(c.user, true));
    EXPECT_EQ(res.status, c.status);
    // Only the dropped stream is a transfer error. An error sent inside the stream is still a
    // complete transfer, and its end marker follows.
    EXPECT_EQ(!res.error.empty(), c.clientError) << res.error;
    EXPECT_NE(res.body.find(c.inBody), std::string::npos) << res.body;
    EXPECT_EQ(res.body.find("[DONE]") != std::string::npos, c.done);
  }
}

TEST_F(FakeEngineTest, HangingStreamNoticesTheClientLeaving) {
  auto s = loadEngineScript(scriptPath("stream_faults.json"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  start(*s);
  TestRequest r;
  r.method = "POST";
  r.path = "/v1/chat/completions";
  r.body = toJSON(chatBody("hang", true));
  // The stream does not end by itself, so this timeout is what makes the client leave. The text
  // sent before the hang must have arrived by then.
  r.timeout = 500ms;
  TestResponse res = sendTestRequest(fake->baseURL(), r);
  EXPECT_NE(res.body.find("waiting"), std::string::npos);
  EXPECT_FALSE(res.error.empty());
  // The server notices the closed connection in its own time, so the record is waited for, up to 5
  // s, instead of being read once.
  EXPECT_TRUE(
      fake->http().waitFor([](auto& rs) { return rs.size() == 1 && rs[0].clientGone; }, 5s));
}

// Asks /health until the load time has passed, then takes the health away again.
TEST_F(FakeEngineTest, HealthFollowsTheLoadTime) {
  FakeEngineOptions opts;
  opts.loadTime = 1500ms;
  auto t0 = std::chrono::steady_clock::now();
  start({}, opts);
  TestRequest health;
  health.path = "/health";
  TestResponse res = sendTestRequest(fake->baseURL(), health);
  // The load time runs from after t0: an answer back within it must say "loading". A busy machine
  // may only get its first answer later, when ready is right.
  if (std::chrono::steady_clock::now() - t0 < opts.loadTime) {
    EXPECT_EQ(res.status, 503);
    EXPECT_NE(res.body.find("Loading model"), std::string::npos);
  }
  // The 10 s limit keeps a server that never gets ready from blocking the run; the status check
  // after the loop then fails.
  while (res.status == 503 && std::chrono::steady_clock::now() - t0 < 10s) {
    std::this_thread::sleep_for(20ms);
    res = sendTestRequest(fake->baseURL(), health);
  }
  EXPECT_EQ(res.status, 200);
  // Holds on a slow machine too, since delays only make the measured time longer.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(res.body, "{\"status\":\"ok\"}\n");
  // A server that was ready can be made to answer 503 again, without a restart.
  fake->setHealthy(false);
  EXPECT_EQ(sendTestRequest(fake->baseURL(), health).status, 503);
}

// Walks through the endpoints that answer without a scripted reply. The context size and vision
// come from the options, while build_info, the model list and the review answer come from the
// script.
TEST_F(FakeEngineTest, BuiltInEndpointsAnswerLikeTheModelServer) {
  TempDir dir;
  FakeEngineOptions opts;
  opts.nCtx = 4096;
  opts.vision = true;
  opts.slotDir = dir.path();
  start(script(R"({"replies": [], "props": {"build_info": "b42"}, "models": ["a", "b"],
                   "review": {"ok": false, "fixes": ["f"]}})"),
        opts);
  TestRequest get;
  get.path = "/props";
  Json props = *parseJSON(sendTestRequest(fake->baseURL(), get).body);
  EXPECT_EQ(props["default_generation_settings"]["n_ctx"], 4096);
  EXPECT_EQ(props["modalities"]["vision"], true);
  EXPECT_EQ(props["build_info"], "b42");

  get.path = "/v1/models";
  Json models = *parseJSON(sendTestRequest(fake->baseURL(), get).body);
  EXPECT_EQ(models["data"][1]["id"], "b");
  EXPECT_EQ(parseJSON(post(*fake, "/v1/review", {{"answer", "x"}}).body)->at("fixes")[0], "f");

  Json tools = Json::array({{{"type", "function"}, {"function", {{"name", "read_file"}}}}});
  Json tmpl = {{"messages", Json::array({{{"role", "system"}, {"content", "SYS"}},
                                         {{"role", "user"}, {"content", "Ⓐ first"}}})},
               {"tools", tools}};
  std::string prompt = parseJSON(post(*fake, "/apply-template", tmpl).body)->at("prompt");
  // rfind with position 0 can only match at the start, so this checks a prefix: the system text
  // and the tools must share the first block.
  EXPECT_EQ(prompt.rfind("<|im_start|>system\nSYS\n\n# Tools", 0), 0u) << prompt;
  EXPECT_NE(prompt.find("read_file"), std::string::npos);
  // The user block must be followed directly by the open assistant line.
  EXPECT_NE(prompt.find("<|im_start|>user\nⒶ first<|im_end|>\n<|im_start|>assistant\n"),
            std::string::npos);

  TestResponse comp = post(*fake, "/completion", {{"prompt", prompt}, {"n_predict", 1}});
  EXPECT_EQ(comp.status, 200);
  EXPECT_TRUE(parseJSON(comp.body)->contains("timings"));

  struct Case {
    const char* action;
    const char* file;
    int status;
  } cases[] = {{"restore", "prefix-a.bin", 400},
               {"save", "prefix-a.bin", 200},
               {"restore", "prefix-a.bin", 200},
               {"save", "../x.bin", 400},
               {"fly", "prefix-a.bin", 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.file);
    TestResponse res =
        post(*fake, std::string("/slots/0?action=") + c.action, {{"filename", c.file}});
    EXPECT_EQ(res.status, c.status) << res.body;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("prefix-a.bin")));
  // The refused slot requests above were answered by a built-in endpoint, so they do not count as
  // script failures.
  EXPECT_TRUE(fake->failures().empty());
}

// A scripted reply for a built-in path goes first, and each one serves a single request here. The
// third save finds none left and gets the built-in answer.
TEST_F(FakeEngineTest, ScriptedReplyReplacesABuiltInAnswer) {
  start(script(R"({"replies": [
      {"match": {"path": "/slots/0"}, "status": 503, "json": {"error": {"message": "slot busy"}}},
      {"match": {"path": "/slots/0"}, "status": 503, "json": {"error": {"message": "slot busy"}}}]})"));
  int statuses[3];
  for (int& s : statuses) s = post(*fake, "/slots/0?action=save", {{"filename", "p.bin"}}).status;
  EXPECT_EQ(statuses[0], 503);
  EXPECT_EQ(statuses[1], 503);
  EXPECT_EQ(statuses[2], 200);
}

}  // namespace
}  // namespace tavrin
