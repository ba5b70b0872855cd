/*
 * Calls llmJSON against a scripted fake engine and checks the decoded object, the error text, the
 * activity line, the request body and the release of the brain. The fake's address goes in through
 * TAVRIN_ENGINE_URL, and a test first scripts its replies, then makes the call, then reads what
 * the fake recorded. The fixture's clock steps two seconds at each reading, more than the pauses
 * the reader keeps between two progress lines, so those lines come out the same on every run. The
 * cloud is played by a second fake with its own variable and settings.
 */
#include "agent/upkeep/llm_json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/turn.h"
#include "agent/upkeep/activity.h"
#include "base/clock.h"
#include "runtime/cloud/providers.h"
#include "runtime/gate/brain_gate.h"
#include "store/settings.h"
#include "tests/support/fake_engine.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// RequestBodyAndProgressLines looks for this same text inside response_format, so the schema must
// reach the server unchanged.
const Json kSchema = {{"type", "object"},
                      {"required", {"summary"}},
                      {"properties", {{"summary", {{"type", "string"}}}}}};

class LLMJSONTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initSettings();
    ASSERT_TRUE(fake_.start());
    ::setenv("TAVRIN_ENGINE_URL", fake_.baseURL().c_str(), 1);
    // Every reading of the clock is two seconds after the last.
    clock_.setStep(2s);
    // The activity line belongs to no fixture: what one test leaves on it would be read by the
    // next.
    setActivity(Context(), "");
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_ENGINE_URL");
    ::unsetenv("TAVRIN_CLOUD_BASE_GROQ");
    resetCloudStateForTest();
    // Without this the two-second silence limit of the stall test would stay in force for the
    // tests after it.
    setLlmJSONPaceForTest(std::nullopt);
    setActivity(Context(), "");
  }
  // Sets the replies the fake gives from here on. `text` must be valid JSON with the replies
  // listed under "replies".
  void script(const std::string& text) {
    auto s = parseEngineScript(*parseJSON(text));
    ASSERT_TRUE(s) << s.error().message();
    fake_.setScript(*s);
  }

  TempHome home_;
  FakeEngine fake_;
  TestClock clock_;
  // Declared after clock_, which it refers to, so the clock is built before it and destroyed after
  // it.
  ScopedTestClock useClock_{clock_};
};

TEST_F(LLMJSONTest, AnswersAndFailures) {
  struct Case {
    const char* name;
    std::string reply;     // one scripted reply
    std::string summary;   // wanted summary ("" when an error is wanted)
    std::string error;     // wanted error text
    std::string activity;  // the activity line afterwards
  };
  // The error text keeps 300 bytes of the body, so a page of 2000 is reported with 1700 cut.
  std::string page(2000, 'x');
  // A good answer leaves the activity line empty, while an error chunk ends the reading with the
  // last progress still shown: 100 of 400 stays as "reading… 25%". A total of 0 is never divided
  // by and shows nothing.
  std::vector<Case> cases = {
      {"fence and prose around the object",
       R"({"frames":[{"content":"Here it is:\n```json\n{\"summary\": \"kept\"}\n```\nDone."}]})",
       "kept", "", ""},
      {"begins with the object",
       R"({"frames":[{"content":"{\"summary\":\"a\"}"},{"content":" trailing"}]})", "a", "", ""},
      {"comment and blank lines are skipped",
       R"({"frames":[{"raw":": ping\n\n"},{"content":"{\"summary\":\"b\"}"}]})", "b", "", ""},
      {"only the end marker", R"({"frames":[]})", "", "empty answer", ""},
      {"white space only", R"({"frames":[{"content":"  \n "}]})", "", "empty answer", ""},
      {"no brace at all", R"({"frames":[{"content":"no object here"}]})", "", "*", ""},
      {"an error page", R"({"status":503,"text":")" + page + R"("})", "",
       "brain error 503: " + std::string(300, 'x') + "\n…[truncated 1700 chars]", ""},
      {"an error chunk after progress",
       R"({"frames":[{"progress":{"total":400,"processed":100}},{"error":"out of memory"}]})", "",
       "out of memory", "reading… 25%"},
      {"progress of total 0 shows nothing",
       R"({"frames":[{"progress":{"total":0,"processed":0}},{"error":"x"}]})", "", "x", ""},
  };
  for (const auto& c : cases) {
    script(R"({"replies":[)" + c.reply + "]}");
    // The error chunk case leaves its progress on the line, and the case after it wants an empty
    // one.
    setActivity(Context(), "");
    Json out;
    auto r = llmJSON(Context(), "sys", "user", kSchema, 700, out);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(out.value("summary", ""), c.summary) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // "*" wants a failure but leaves its wording open.
      if (c.error != "*") {
        EXPECT_EQ(r.error().message(), c.error) << c.name;
      }
    }
    EXPECT_EQ(currentActivity(), c.activity) << c.name;
  }
}

TEST_F(LLMJSONTest, RequestBodyAndProgressLines) {
  // The word counts are taken from the raw answer, key included. After the first piece it holds
  // `{"summary":`, `"one` and `two`, which makes 3; the second piece adds `three"}` and makes 4.
  script(R"({"replies":[{"frames":[{"progress":{"total":400,"processed":100}},
      {"content":"{\"summary\": \"one two"},{"content":" three\"}"}]}]})");
  std::vector<std::string> lines;
  // With a turn in the context the progress also goes to the turn's events, which keep every line
  // in order, where the activity line shows just the last.
  auto turn = std::make_shared<Turn>(withCancel(Context()), TurnOptions{});
  Json out;
  ASSERT_TRUE(llmJSON(withTurn(Context(), turn), "S", "U", kSchema, 321, out));
  EXPECT_EQ(out["summary"], "one two three");
  while (auto ev = turn->events().tryRecv()) lines.push_back((*ev)["text"]);
  // Each chunk comes two seconds after the last on the injected clock.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"reading… 25%", "writing… 3 words", "writing… 4 words"}));
  EXPECT_EQ(currentActivity(), "");  // cleared at the end of the reading

  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  Json body = *parseJSON(reqs[0].body);
  EXPECT_EQ(body["model"], "tavrin");
  // The budget given to the call above goes to the server as it is.
  EXPECT_EQ(body["max_tokens"], 321);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["return_progress"], true);
  EXPECT_EQ(body["cache_prompt"], true);
  EXPECT_EQ(body["reasoning_effort"], "none");
  EXPECT_EQ(body["temperature"], 0.4);
  EXPECT_EQ(body["top_p"], 0.9);
  // Compared as text, which fixes the order of the members too: role before content here, type
  // before json_schema below.
  EXPECT_EQ(toJSON(body["messages"]),
            R"([{"role":"system","content":"S"},{"role":"user","content":"U"}])");
  EXPECT_EQ(
      toJSON(body["response_format"]),
      R"({"type":"json_schema","json_schema":{"name":"out","schema":)" + toJSON(kSchema) + "}}");
}

TEST_F(LLMJSONTest, CloudAnswerSkipsTheLocalServer) {
  // Boost off: only the local server is asked.
  FakeEngine cloud;
  ASSERT_TRUE(cloud.start());
  ::setenv("TAVRIN_CLOUD_BASE_GROQ", cloud.baseURL().c_str(), 1);
  // The key is set while boost is off, so it is the setting and not a missing provider that keeps
  // the cloud out.
  updateSettings([](Settings& s) {
    s.cloud_boost = "off";
    s.cloud_keys = {{"groq", "gsk-test"}};
  });
  script(R"({"replies":[{"frames":[{"content":"{\"summary\":\"local\"}"}]}]})");
  Json out;
  ASSERT_TRUE(llmJSON(Context(), "s", "u", kSchema, 10, out));
  EXPECT_EQ(out["summary"], "local");
  EXPECT_TRUE(cloud.requests().empty());

  // A provider set up and boost on: the cloud's answer, and the local server is not asked.
  updateSettings([](Settings& s) { s.cloud_boost = "always"; });
  // Both replies match only requests that are not streamed, which is how the cloud is asked; the
  // local request has stream true. A user text with "first" gets an object, any other gets prose.
  auto cloudScript = parseEngineScript(*parseJSON(R"({"replies":[
      {"match":{"stream":false,"user_contains":"first"},
       "frames":[{"content":"{\"summary\":\"from the cloud\"}"}]},
      {"match":{"stream":false},"frames":[{"content":"no idea"}]}]})"));
  ASSERT_TRUE(cloudScript) << cloudScript.error().message();
  cloud.setScript(*cloudScript);
  // A line planted by the caller must still be there afterwards: an answer from the cloud does not
  // touch the activity.
  setActivity(Context(), "Planning the brand…");
  // The boost-off call has already reached the local server, so the checks below compare with this
  // count and not with 0.
  const size_t localBefore = fake_.requests().size();
  ASSERT_TRUE(llmJSON(Context(), "s", "first", kSchema, 10, out));
  EXPECT_EQ(out["summary"], "from the cloud");
  EXPECT_EQ(fake_.requests().size(), localBefore);
  EXPECT_EQ(currentActivity(), "Planning the brand…");

  // A cloud answer that is no object falls back to the local server.
  script(R"({"replies":[{"frames":[{"content":"{\"summary\":\"local again\"}"}]}]})");
  ASSERT_TRUE(llmJSON(Context(), "s", "second", kSchema, 10, out));
  EXPECT_EQ(out["summary"], "local again");
  EXPECT_EQ(fake_.requests().size(), localBefore + 1);
}

TEST_F(LLMJSONTest, DeadlineEndsAHangingServerAndReleasesTheBrain) {
  // The stream stops in the middle of the object. The half answer is not decoded; the call reports
  // the deadline instead.
  script(R"({"replies":[{"frames":[{"content":"{\"sum"},{"hang":true}]}]})");
  auto ctx = withTimeout(Context(), 300ms);
  Json out;
  auto r = llmJSON(ctx.ctx, "s", "u", kSchema, 10, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorCode::kDeadlineExceeded)) << r.error().message();
  // Taking the lock proves that the failed call let the brain go. It is unlocked at once, because
  // later calls need it too.
  ASSERT_TRUE(brainLock().tryLock());
  brainLock().unlock();
}

// A server that keeps streaming stops at the body cap: the call fails long before it could take
// the PC's memory, the connection is closed and the brain released.
TEST_F(LLMJSONTest, RunawayStreamEndsAtTheBodyCap) {
  // A budget of 10 tokens gives a cap of 65536 + 10 * 2048 = 86016 bytes, which the endless
  // 19-byte pieces and their framing soon pass.
  script(R"({"replies":[{"frames":[{"content":"{\"summary\":\""},
      {"content":"more and more text ","forever":true}]}]})");
  setActivity(Context(), "");
  Json out;
  auto r = llmJSON(Context(), "s", "u", kSchema, 10, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorCode::kTooLarge)) << r.error().message();
  EXPECT_EQ(currentActivity(), "");
  // The fake notices the closed connection some time after the call has returned, hence the wait.
  ASSERT_TRUE(waitUntil([&] { return !fake_.requests().empty() && fake_.requests()[0].clientGone; }));
  ASSERT_TRUE(brainLock().tryLock());
  brainLock().unlock();
}

// A negative budget counts as 0 and leaves the fixed 64 KiB; 2500 tokens give 65536 + 5120000 =
// 5185536 bytes. INT64_MAX times 2048 does not fit in 64 bits, so that case asks only that the
// result stays positive.
TEST(LLMJSONBodyCap, CountsTheBudget) {
  EXPECT_EQ(llmJSONBodyCap(0), 64 << 10);
  EXPECT_EQ(llmJSONBodyCap(-5), 64 << 10);
  EXPECT_EQ(llmJSONBodyCap(2500), (64 << 10) + 2500 * 2048);
  EXPECT_GT(llmJSONBodyCap(INT64_MAX), 0);
}

// A server that sends its head and then nothing fails at the silence limit, with no deadline of
// the caller's; one whose prompt reading takes longer than that limit but reports its progress
// lives on.
TEST_F(LLMJSONTest, SilenceLimitEndsAStalledStreamButNotASlowPrompt) {
  setLlmJSONPaceForTest(LlmJSONPace{.silence = 2s});
  script(R"({"replies":[{"frames":[{"progress":{"total":400,"processed":100}},{"hang":true}]}]})");
  Json out;
  auto r = llmJSON(Context(), "s", "u", kSchema, 700, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorCode::kDeadlineExceeded)) << r.error().message();
  // A caller's deadline has the same code; the word "stalled" tells the silence limit from it.
  EXPECT_NE(r.error().message().find("stalled"), std::string::npos) << r.error().message();
  ASSERT_TRUE(waitUntil([&] { return !fake_.requests().empty() && fake_.requests()[0].clientGone; }));

  std::string frames;
  // Eight pauses of 400 ms add up to 3.2 seconds, over the limit of 2, but no single pause comes
  // near it. Each frame ends in a comma, since the content frame follows in the same list.
  for (int i = 0; i < 8; ++i) {
    frames += fmt::format(R"({{"progress":{{"total":800,"processed":{}}},"delay_ms":400}},)",
                          i * 100);
  }
  script(R"({"replies":[{"frames":[)" + frames + R"({"content":"{\"summary\":\"slow\"}"}]}]})");
  ASSERT_TRUE(llmJSON(Context(), "s", "u", kSchema, 700, out)) << "slow prompt";
  EXPECT_EQ(out["summary"], "slow");
}

TEST_F(LLMJSONTest, NoServerIsBrainNotLoadedOrTheContextsError) {
  ::unsetenv("TAVRIN_ENGINE_URL");
  // Two reasons to fail hold at once, no server address and a canceled context; the context's
  // error is the one returned.
  auto ctx = withCancel(Context());
  ctx.cancel();
  Json out;
  auto r = llmJSON(ctx.ctx, "s", "u", kSchema, 10, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
}

}  // namespace
}  // namespace tavrin
