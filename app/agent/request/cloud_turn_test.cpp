/*
 * Runs whole chat turns, and tryCloud directly in one place, against fake servers for two cloud
 * providers, the local model and, in one test, the own cloud. A test scripts the replies, starts a
 * turn and reads its events, then compares them with the stored chat, the provider status texts
 * and the requests each fake recorded. Settings, cool-downs, paces and environment variables
 * outlive a single turn, so the fixture sets them up before each test and a test that asks the
 * same provider again must mind its cool-down.
 */
#include "agent/request/cloud_turn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "chat/store.h"
#include "runtime/cloud/own_cloud.h"
#include "runtime/engine/engine_pace.h"
#include "store/settings.h"
#include "tests/support/fake_engine.h"
#include "tests/support/temp_home.h"
#include "tests/support/turn_events.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Both keys contain "secret", so one search for that word in the local server's requests covers
// both.
constexpr const char* kGroqKey = "gsk-groq-secret-1";
constexpr const char* kGeminiKey = "AIza-gemini-secret-2";

// Chat turns with two fake providers (groq, gemini) and a fake local model server; the own cloud
// off unless a test starts it.
class CloudTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"TAVRIN_CLOUD_URL", "TAVRIN_CLOUD_BASE_GROQ", "TAVRIN_CLOUD_BASE_GEMINI"}) {
      // The value is copied into a string before unsetenv, which may invalidate the pointer from
      // getenv. nullopt marks a variable that was not set, so TearDown can tell it from one set to
      // an empty text.
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    initSettings();
    resetUserFirstForTest();
    setTurnBodyForTest(nullptr);
    resetCloudStateForTest();
    // The servers must run before their base URLs are read below. A failed ASSERT in SetUp keeps
    // the test body from running, while TearDown still runs.
    ASSERT_TRUE(local_.start());
    ASSERT_TRUE(groq_.start());
    ASSERT_TRUE(gemini_.start());
    ::setenv("TAVRIN_ENGINE_URL", local_.baseURL().c_str(), 1);
    ::setenv("TAVRIN_CLOUD_BASE_GROQ", groq_.baseURL().c_str(), 1);
    ::setenv("TAVRIN_CLOUD_BASE_GEMINI", gemini_.baseURL().c_str(), 1);
    script(local_, R"({"replies": [{"repeat": true, "frames": [{"content": "local answer"},
        {"finish": "stop"}, {"timings": true}]}]})");
    // With "always" and a key for each provider, a turn goes to the cloud first, and the local
    // model answers only after both have failed.
    updateSettings([](Settings& s) {
      s.cloud_boost = "always";
      s.cloud_keys = {{"groq", kGroqKey}, {"gemini", kGeminiKey}};
    });
  }
  void TearDown() override {
    // Undoes the short stall time of the stall test, which would otherwise carry over to later
    // tests.
    setCloudPaceForTest(std::nullopt);
    resetCloudStateForTest();
    ::unsetenv("TAVRIN_ENGINE_URL");
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // ASSERT_TRUE returns from this function only: after a rejected script the test is marked
  // failed, but its body goes on.
  static void script(FakeEngine& fake, const std::string& text) {
    auto s = parseEngineScript(*parseJSON(text));
    ASSERT_TRUE(s) << s.error().message();
    fake.setScript(*s);
  }
  // Counts chat calls alone, since requests() also holds the model listings. Each comparison adds
  // 0 or 1.
  static size_t chatRequests(const FakeEngine& fake) {
    size_t n = 0;
    for (const auto& r : fake.requests()) n += r.path.ends_with("/chat/completions");
    return n;
  }
  // Runs one turn in a new chat to its end and leaves the chat's id in chatID_ for loadChat. A
  // turn that does not start fails the test, gives no events and leaves chatID_ as it was.
  std::vector<Json> run(const std::string& text) {
    auto r = startTurn({.text = text});
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    auto events = readAllEvents(*r->turn);
    chatID_ = r->chat.id;
    return events;
  }
  // Joins the deltas of all content events without regard to discards, so the text of a failed
  // provider stays in the result: "Half", a discard and "local answer" give "Halflocal answer".
  static std::string contentOf(const std::vector<Json>& events) {
    std::string text;
    for (const Json& e : eventsOfType(events, "content")) text += e.value("delta", "");
    return text;
  }

  // Declared first, so it is constructed before the fakes and destroyed after them.
  TempHome home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  FakeEngine local_, groq_, gemini_;
  std::string chatID_;
};

const char* kCloudAnswer = R"({"replies": [{"repeat": true, "frames": [{"content": "cloud answer"},
    {"finish": "stop"}]}]})";

TEST_F(CloudTurnTest, FallsBackPastARefusingProviderAndCoolsIt) {
  script(groq_, R"({"replies": [{"repeat": true, "status": 429,
      "json": {"error": {"message": "rate limited"}}}]})");
  script(gemini_, kCloudAnswer);
  auto events = run("fix my roblox script");
  auto types = eventTypes(events);
  ASSERT_EQ(eventsOfType(events, "discard").size(), 1u);
  // The discard has to come before the first new text; a page that got them the other way round
  // would drop the good answer.
  EXPECT_LT(std::find(types.begin(), types.end(), "discard") - types.begin(),
            std::find(types.begin(), types.end(), "content") - types.begin());
  EXPECT_EQ(contentOf(events), "cloud answer");
  Json stats = eventsOfType(events, "stats").at(0)["stats"];
  EXPECT_EQ(stats["brain"], "boost");
  EXPECT_EQ(stats["brain_name"], "Tavrin Zedur");
  EXPECT_TRUE(cloudStatus()["groq"].starts_with("HTTP 429")) << cloudStatus()["groq"];
  EXPECT_EQ(cloudStatus()["gemini"], "ok · Tavrin Zedur");
  // The time since the refusal has already run off, so a lower bound is checked and not an exact
  // value.
  EXPECT_GE(cooldownLeftForTest("groq"), 890s);
  EXPECT_EQ(chatRequests(local_), 0u);
  auto chat = loadChat(chatID_);
  ASSERT_TRUE(chat);
  // The brain is kept with the stored message too, not only sent in the stats event.
  EXPECT_EQ(chat->messages.back().stats.at("brain"), "boost");

  // The cloud body: the chosen model, the Boost system text, streamed.
  Json body = gemini_.requests().back().json();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["model"], "tavrin");  // the fake's only listed model
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with(
      "You are Tavrin, in Tavrin Boost mode."));

  // Within the cool-down groq is not asked again.
  const size_t groqSeen = groq_.requests().size();
  run("fix my roblox script again");
  EXPECT_EQ(groq_.requests().size(), groqSeen);
  // One chat call for each of the two turns. The total of requests would be higher, as gemini was
  // also asked for its models.
  EXPECT_EQ(chatRequests(gemini_), 2u);

  // Each key went only to its own provider, and only in the Authorization header.
  for (const auto& [fake, key, other] :
       {std::tuple{&groq_, kGroqKey, kGeminiKey}, std::tuple{&gemini_, kGeminiKey, kGroqKey}}) {
    // Goes over every recorded request, model listings included. The other provider's key may
    // appear nowhere in it; the provider's own key is searched for in the body alone, because the
    // header rightly holds it.
    for (const FakeRequest& r : fake->requests()) {
      EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + key);
      EXPECT_EQ(toJSON(r.toJSON()).find(other), std::string::npos);
      EXPECT_EQ(r.body.find(key), std::string::npos);
    }
  }
  for (const FakeRequest& r : local_.requests()) {
    EXPECT_EQ(toJSON(r.toJSON()).find("secret"), std::string::npos);
  }
}

TEST_F(CloudTurnTest, BoostSettingDecidesWhereTheQuestionGoes) {
  script(groq_, kCloudAnswer);
  updateSettings([](Settings& s) { s.cloud_boost = "off"; });
  EXPECT_EQ(contentOf(run("fix my roblox script")), "local answer");
  // Counts all requests, so with the boost off not even a model listing may go out.
  EXPECT_EQ(groq_.requests().size() + gemini_.requests().size(), 0u);

  updateSettings([](Settings& s) { s.cloud_boost = "hard"; });
  // Under "hard" a greeting stays local, while the request to fix a script below goes to the
  // cloud.
  EXPECT_EQ(contentOf(run("hi")), "local answer");
  EXPECT_EQ(groq_.requests().size(), 0u);
  auto events = run("fix my roblox script");
  EXPECT_EQ(contentOf(events), "cloud answer");
  // One call from the "off" turn and one from "hi"; the turn answered by the cloud added none.
  EXPECT_EQ(chatRequests(local_), 2u);
}

TEST_F(CloudTurnTest, EchoedKeysNeverReachStatusTexts) {
  script(groq_,
         std::string(R"({"replies": [{"repeat": true, "status": 401, "text": "invalid key )") +
             kGroqKey + R"("}]})");
  script(gemini_, kCloudAnswer);
  run("fix my roblox script");
  const std::string status = toJSON(mapToJSON(cloudStatus()));
  // Searches the status texts of all providers together, so the key may not turn up under another
  // name either. The next check shows that "…" takes its place and the rest of the message
  // survives.
  EXPECT_EQ(status.find(kGroqKey), std::string::npos) << status;
  EXPECT_NE(status.find("HTTP 401: invalid key …"), std::string::npos) << status;
  // A refused key rests far longer than the rate limit of the first test: at least 21590 s against
  // 890 s.
  EXPECT_GE(cooldownLeftForTest("groq"), 21590s);
}

TEST_F(CloudTurnTest, EmptyReplyAnd404MoveOnAndForgetTheModel) {
  // Two replies for two rounds. In the first, groq's blank text and gemini's 500 both fail, giving
  // two discards and the local answer. In the second, groq answers 404 and gemini "ok".
  script(groq_, R"({"replies": [{"frames": [{"content": "   "}, {"finish": "stop"}]},
      {"status": 404, "json": {"error": "no such model"}}]})");
  script(gemini_,
         R"({"replies": [{"status": 500, "text": "boom"}, {"frames": [{"content": "ok"}]}]})");
  auto events = run("fix my roblox script");
  EXPECT_EQ(eventsOfType(events, "discard").size(), 2u);
  EXPECT_EQ(loadChat(chatID_)->messages.back().content, "local answer");
  EXPECT_EQ(cloudStatus()["groq"], "empty reply");
  EXPECT_EQ(cloudStatus()["gemini"], "HTTP 500: boom");
  EXPECT_GE(cooldownLeftForTest("groq"), 110s);  // 120 s from the failure, read a little later
  EXPECT_LE(cooldownLeftForTest("groq"), 120s);

  // A 404 drops the cached model: the next try lists models again.
  resetCloudStateForTest();
  auto countModels = [](const FakeEngine& f) {
    size_t n = 0;
    for (const auto& r : f.requests()) n += r.path.ends_with("/models");
    return n;
  };
  const Settings s = getSettings();
  (void)cloudModel(Context::background(), kGroqKey, cloudProviders()[0]);
  // Counted once the call above has cached groq's model. The last check then expects exactly one
  // more listing: a model still in the cache would leave the count unchanged.
  const size_t listed = countModels(groq_);
  // A bare turn without a chat: tryCloud is called directly here, so no local answer can hide its
  // result.
  Turn turn(withCancel(Context::background()), {});
  auto answer = tryCloud(turn, Json::parse(R"({"messages":[]})"), "m1", false, false, false, s);
  ASSERT_TRUE(answer);  // gemini's second reply
  EXPECT_EQ(answer->result.content, "ok");
  EXPECT_EQ(cloudStatus()["groq"], R"(HTTP 404: {"error":"no such model"})");
  (void)cloudModel(Context::background(), kGroqKey, cloudProviders()[0]);
  EXPECT_EQ(countModels(groq_), listed + 1);
}

TEST_F(CloudTurnTest, StalledProvidersGiveWayToTheLocalModel) {
  // Silence fails after 300 ms, so the hanging stream and the 60000 ms delay below both end the
  // wait quickly.
  setCloudPaceForTest(CloudPace{.stall = 300ms});
  // One stalls after some text, the other before its headers.
  script(groq_, R"({"replies": [{"frames": [{"content": "Half"}, {"hang": true}]}]})");
  script(gemini_, R"({"replies": [{"delay_ms": 60000, "frames": [{"content": "late"}]}]})");
  auto events = run("fix my roblox script");
  EXPECT_EQ(eventsOfType(events, "discard").size(), 2u);
  EXPECT_EQ(contentOf(events), "Halflocal answer");  // the page drops "Half" on the discard
  EXPECT_EQ(chatRequests(local_), 1u);
  EXPECT_EQ(loadChat(chatID_)->messages.back().content, "local answer");
  EXPECT_GE(cooldownLeftForTest("groq"), 110s);  // 120 s from the failure, read a little later
  EXPECT_LE(cooldownLeftForTest("groq"), 120s);
  // Polled, because the fake may notice the closed connection only after the turn has ended.
  EXPECT_TRUE(waitUntil([&] { return groq_.requests().back().clientGone; }));
}

// A stop mid-answer asks no other brain, keeps the cloud text shown with the stop mark, as a
// local answer does, and wakes no local model, running or not.
TEST_F(CloudTurnTest, StopDuringACloudStreamKeepsItsTextAndAsksNoOtherBrain) {
  EnginePace pace;
  pace.ensurePoll = 5ms;
  pace.ensureDeadline = 200ms;
  setEnginePaceForTest(pace);
  for (const bool localRunning : {true, false}) {
    SCOPED_TRACE(localRunning ? "local model running" : "local model stopped");
    // Without this address the turn has no fake local server to reach, which makes the second
    // round the stopped case.
    if (!localRunning) ::unsetenv("TAVRIN_ENGINE_URL");
    // Clears what the first round left, so groq is asked first again and the checks for no status
    // and no cool-down start from nothing.
    resetCloudStateForTest();
    script(groq_, R"({"replies": [{"frames": [{"content": "Half"}, {"hang": true}]}]})");
    script(gemini_, kCloudAnswer);
    // The fake's request list grows over both rounds, so the check below compares with the count
    // at the start of this one.
    const size_t localBefore = chatRequests(local_);
    auto r = startTurn({.text = "fix my roblox script"});
    ASSERT_TRUE(r);
    std::vector<Json> events;
    // Cancels from inside the reading loop at the first content event: "Half" has then arrived for
    // sure, and the scripted hang keeps the stream from ending by itself. The loop goes on until
    // the events are closed, to catch any discard, error or notice after the stop.
    while (auto ev = r->turn->events().recv()) {
      if (ev->value("type", "") == "content") r->turn->cancel();
      events.push_back(std::move(*ev));
    }
    EXPECT_TRUE(eventsOfType(events, "discard").empty());
    EXPECT_TRUE(eventsOfType(events, "error").empty());
    EXPECT_TRUE(eventsOfType(events, "notice").empty());
    EXPECT_EQ(chatRequests(gemini_), 0u);
    EXPECT_EQ(chatRequests(local_), localBefore);
    // A stop is not the provider's failure: it leaves neither a status text nor a cool-down, so
    // the next question may go to groq again.
    EXPECT_EQ(cloudStatus().count("groq"), 0u);
    EXPECT_EQ(cooldownLeftForTest("groq"), 0s);
    auto chat = loadChat(r->chat.id);
    ASSERT_TRUE(chat);
    ASSERT_EQ(chat->messages.size(), 2u);
    EXPECT_EQ(chat->messages[1].content, "Half\n\n*(stopped)*");
    EXPECT_TRUE(chat->messages[1].tool_calls.empty());
  }
  setEnginePaceForTest(EnginePace());
}

TEST_F(CloudTurnTest, OwnCloudIsAskedFirstWithTokenAndHints) {
  FakeEngine own;
  ASSERT_TRUE(own.start());
  script(own, R"({"replies": [{"frames": [{"content": "team answer"}],
      "headers": {"X-Tavrin-Brain": "Tavrin Team Pro"}}]})");
  ::setenv("TAVRIN_CLOUD_URL", (own.baseURL() + "/").c_str(), 1);
  // Tree mode is what the X-Tavrin-Trees hint reports below.
  updateSettings([](Settings& s) { s.tree_mode = true; });
  auto events = run("please fix my roblox script");
  EXPECT_EQ(contentOf(events), "team answer");
  EXPECT_EQ(eventsOfType(events, "stats").at(0)["stats"]["brain_name"], "Tavrin Team Pro");
  EXPECT_EQ(groq_.requests().size() + gemini_.requests().size(), 0u);
  ASSERT_EQ(own.requests().size(), 1u);  // no model listing for the own cloud
  const FakeRequest req = own.requests()[0];
  // The URL was given with a slash at its end, yet the path has no doubled slash.
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.json()["model"], "tavrin-team");
  EXPECT_EQ(req.header("Authorization"), "Bearer " + getSettings().cloud_token);
  EXPECT_EQ(req.header("X-Tavrin-Work"), "1");
  EXPECT_EQ(req.header("X-Tavrin-Trees"), "1");
  EXPECT_EQ(req.header("X-Tavrin-Background"), "");
  EXPECT_EQ(req.header("X-Tavrin-App"), "8.4.4");
  EXPECT_EQ(cloudStatus()["tavrin"], "ok · Tavrin Team Pro");
}

}  // namespace
}  // namespace tavrin
