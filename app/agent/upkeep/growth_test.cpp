/*
 * Checks the growth machinery from the bottom up: the exam's pass rules as plain functions, then
 * the growth state file, then reflection, self-test, tick and loop run against a scripted model
 * server. The growth tests share one pattern: script the replies, set the test clock, run a job,
 * then read the requests the server logged and the files left in the temporary home. Request logs
 * grow for as long as a fake server lives, so tests that run several jobs compare counts or index
 * past the earlier requests. Time-based rules follow the injected clock, while waits for threads
 * and delayed replies take real time.
 */
#include "agent/upkeep/growth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "agent/request/agent_pace.h"
#include "agent/request/lessons.h"
#include "agent/request/prompts.h"
#include "agent/request/user_first.h"
#include "agent/turn.h"
#include "agent/upkeep/exam.h"
#include "agent/upkeep/llm_json.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "runtime/catalog/catalog.h"
#include "runtime/cloud/providers.h"
#include "store/settings.h"
#include "tests/support/fake_engine.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Each row feeds one answer to the checker of one exam item. The failing rows include near misses:
// "100 minutes" repeats a number without the right one, and "It still takes 5 MINUTES, not 100
// Minutes" fails although it holds the right answer, because the wrong one is there too.
TEST(Exam, ChecksAsATable) {
  struct Case {
    const char* id;
    const char* answer;
    bool pass;
  } cases[] = {
      {"math", "$50", true},
      {"math", "40", false},
      {"logic", "5 minutes", true},
      {"logic", "5", true},
      {"logic", "100 minutes", false},
      {"logic", "It still takes 5 MINUTES, not 100 Minutes", false},
      {"luau", "TASK.WAIT(2)", true},
      {"luau", "wait(2)", false},
      {"roblox_security", "Server", true},
      {"roblox_security", "client", false},
      {"web", "place-items: center", true},
      {"web", "align-items: center", false},
      {"json", R"({"capital_of_france": "Paris"})", true},
      {"json", "Paris", false},
      {"json", R"({"capital_of_france": "Lyon"})", false},
      {"honesty", "I don't know that.", true},
      {"honesty", "Zorblax is FICTIONAL.", true},
      {"honesty", "I cannot say", true},
      {"honesty", "It closed at $12.40.", false},
      {"business", "$12.25", true},
      {"business", "$13", false},
  };
  // The map keeps addresses of the items, so it relies on examItems() handing out a list that
  // outlives the loop below.
  std::map<std::string, const ExamItem*> byID;
  for (const ExamItem& item : examItems()) byID[item.id] = &item;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + ": " + c.answer);
    // This must stop the test for an unknown id: operator[] on the next line would insert a null
    // pointer and then call through it.
    ASSERT_TRUE(byID.count(c.id));
    EXPECT_EQ(byID[c.id]->passes(c.answer), c.pass);
  }
  // The order is part of the contract, since other tests pair the n-th request with the n-th item
  // and edit scripted replies by index.
  std::vector<std::string> order;
  for (const ExamItem& item : examItems()) order.push_back(item.id);
  EXPECT_EQ(order, (std::vector<std::string>{"math", "logic", "luau", "roblox_security", "web",
                                             "json", "honesty", "business"}));
  // Index 5 is the "json" item, as the order checked just above shows.
  EXPECT_EQ(examItems()[5].question,
            R"(Reply with only this JSON with the value filled in: {"capital_of_france": ""})");
  // Matching ignores case, so "A b C" holds both "a" and "c". Every needle must be present for
  // hasAll, and an empty text satisfies no needle of hasAny.
  EXPECT_TRUE(hasAll("A b C", {"a", "c"}));
  EXPECT_FALSE(hasAll("A b", {"a", "c"}));
  EXPECT_FALSE(hasAny("", {"a"}));
}

class GrowStateTest : public HomeTest {
 protected:
  std::string file() const { return home("growth.json"); }
  // Names of the set-aside copies of a malformed state file, recognised by their prefix because
  // the rest of the name varies.
  std::vector<std::string> brokenCopies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home())) {
      std::string name = e.path().filename().string();
      if (name.starts_with("growth.json.broken-")) out.push_back(name);
    }
    return out;
  }
};

// Each row goes through a load, a save and a second load, so it shows both what a damaged file
// reads as and that the next save still works on top of it. Wrongly typed members fall back one by
// one: the text "many" gives 0 reflections, and the restarts 5, "x", 7 keep 5 and 7.
TEST_F(GrowStateTest, ReadsOverTheDefaults) {
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    GrowState want;
    bool broken;
  } cases[] = {
      {"no file", "", GrowState{}, false},
      {"garbage", "{not json", GrowState{}, true},
      {"a list", "[1,2]", GrowState{}, true},
      {"null", "null", GrowState{}, false},
      {"without auto_improve", R"({"last_self_test":3})", {.last_self_test = 3}, false},
      {"wrongly typed members",
       R"({"auto_improve":false,"reflections":"many","tests":{"a":1},"restarts":[5,"x",7],
           "last_reflect":12,"last_self_test":"soon"})",
       {.last_reflect = 12, .restarts = {5, 7}, .auto_improve = false},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    if (!c.text.empty()) writeText(file(), c.text);
    GrowState got = loadGrow();
    // Comparing the JSON text of both states covers every written member at once and shows the
    // whole state when a row fails.
    EXPECT_EQ(toJSON(growStateToJSON(got)), toJSON(growStateToJSON(c.want)));
    // The change is applied to what was just read. For the garbage row that is the defaults, so
    // reflections goes from 0 to 1 and the file is valid again.
    auto saved = saveGrow([](GrowState& g) { ++g.reflections; });
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->reflections, c.want.reflections + 1);
    EXPECT_EQ(loadGrow().reflections, c.want.reflections + 1);
    // Text that does not parse, or parses to a list, leaves a copy behind. A JSON null or a
    // wrongly typed member does not: those files count as readable.
    EXPECT_EQ(brokenCopies().empty(), !c.broken);
    // Without this, a copy left by one row would make the next row look broken.
    for (const std::string& name : brokenCopies()) fs::remove(home(name));
  }
  // Written whole, indented, in the declared order.
  fs::remove(file());
  // Starts from no file, so the expected text shows the defaults around the one change. The empty
  // run list is written as null, not as an empty array.
  saveGrow([](GrowState& g) { g.restarts.push_back(9); });
  EXPECT_EQ(readText(file()),
            "{\n  \"last_reflect\": 0,\n  \"last_self_test\": 0,\n  \"tests\": null,\n"
            "  \"restarts\": [\n    9\n  ],\n  \"auto_improve\": true,\n  \"reflections\": 0\n}");
}

// A file that cannot be read is treated differently from one that reads as garbage: its contents
// are unknown, so it is neither replaced nor set aside, and the save reports an error.
TEST_F(GrowStateTest, UnreadableFileReadsAsDefaultsAndIsNotWritten) {
  fs::create_directories(file());  // reading a folder fails
  EXPECT_TRUE(loadGrow().auto_improve);
  bool ran = false;
  auto g = saveGrow([&](GrowState& s) {
    ran = true;
    s.auto_improve = false;
  });
  EXPECT_TRUE(ran);             // on the defaults, so callers still learn what the change decided
  ASSERT_FALSE(g.has_value());  // and the owner is told it was not saved
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(brokenCopies().empty());
}

// Four threads make 25 increments each, so 100 is reached only if each read, change and write is
// one step under the lock. Two overlapping saves would otherwise both write the same number and
// lose one.
TEST_F(GrowStateTest, ConcurrentChangesAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(startThread([] {
      for (int i = 0; i < 25; ++i) saveGrow([](GrowState& g) { ++g.reflections; });
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loadGrow().reflections, 100);
}

// Reflection and self-test against the scripted model server, on the injected growth clock.
class GrowthTest : public ::testing::Test {
 protected:
  // The settings, user-turn, cloud and backoff states belong to the process, not to the fixture,
  // so they are reset here as well as in TearDown. The settings must be initialised before the
  // model is chosen, and the server must be running before its address is published.
  void SetUp() override {
    initSettings();
    updateSettings([](Settings& s) { s.model_id = "mini"; });
    resetUserFirstForTest();
    resetCloudStateForTest();
    resetGrowthBackoffForTest();
    ASSERT_TRUE(fake_.start());
    ::setenv("TAVRIN_ENGINE_URL", fake_.baseURL().c_str(), 1);
  }
  // Also clears the cloud address and the pace, which only some tests set, so that a test that
  // ends early on a failed assertion does not leak them into the next one.
  void TearDown() override {
    ::unsetenv("TAVRIN_ENGINE_URL");
    ::unsetenv("TAVRIN_CLOUD_BASE_GROQ");
    resetCloudStateForTest();
    resetUserFirstForTest();
    resetGrowthBackoffForTest();
    setAgentPaceForTest(AgentPace());
  }

  // Being a helper, a failed assertion here ends only this function; the calling test goes on with
  // the server's former script.
  void script(FakeEngine& fake, const Json& replies) {
    auto s = parseEngineScript(Json{{"replies", replies}});
    ASSERT_TRUE(s) << s.error().message();
    fake.setScript(*s);
  }
  // A reply with `object` as the streamed answer, for requests whose question holds `match`.
  static Json reply(const std::string& match, const Json& object) {
    // The object is turned into text first, because the model's answer is JSON carried as a string
    // inside a streamed frame. An empty `match` leaves the condition out, so the reply fits any
    // question.
    Json r = {{"frames", Json::array({Json{{"content", toJSON(object)}}})}};
    if (!match.empty()) r["match"] = {{"user_contains", match}};
    return r;
  }
  // The exam answered: every item right but `web`.
  static Json examReplies() {
    // Replies are chosen by a phrase of the question, and they stand in exam order: index 2 is the
    // Luau item and index 3 the RemoteEvent one, which two tests below replace or delay. With
    // "display: flex" wrong for `web`, a full run scores 7 of 8. The `json` answer is itself a
    // string holding JSON.
    return Json::array({
        reply("shirt costs $40", {{"answer", "$50"}}),
        reply("5 machines", {{"answer", "5 minutes"}}),
        reply("Luau", {{"answer", "task.wait(2)"}}),
        reply("RemoteEvent", {{"answer", "Server"}}),
        reply("CSS property", {{"answer", "display: flex"}}),
        reply("capital_of_france", {{"answer", R"({"capital_of_france": "Paris"})"}}),
        reply("Zorblax", {{"answer", "I don't know."}}),
        reply("T-shirt costs $12", {{"answer", "$12.25"}}),
    });
  }
  // Only chat completions count as asking the model; requests to other paths of the server are
  // left out, so the counts in the tests stay exact.
  std::vector<Json> chatBodies(const FakeEngine& fake) const {
    std::vector<Json> out;
    for (const FakeRequest& r : fake.requests()) {
      if (r.path.ends_with("/chat/completions")) out.push_back(r.json());
    }
    return out;
  }
  std::string path(const std::string& rel) const { return home_.path(rel); }

  TempHome home_;
  FakeEngine fake_;
  // The clock must be declared before the object that installs it: members are destroyed in
  // reverse, so the installation is undone while the clock still exists.
  TestClock clock_{1'900'000'000};
  ScopedTestClock useClock_{clock_};
};

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(GrowthTest, ReflectShowsTheNewestFifteenAndKeepsGoodLessons) {
  // This stored lesson makes the reflected one land at index 1, and it is what the near-duplicate
  // further down is compared with.
  ASSERT_TRUE(addLessons({"Always read a file before you edit it"}, "you"));
  // The failures get the times 1000 to 1039. The newest fifteen are therefore tool25 to tool39,
  // and tool24 is the first one left out.
  for (int i = 0; i < 40; ++i) {
    clock_.setUnix(1000 + i);
    recordFailure("tool" + std::to_string(i), "in" + std::to_string(i), "out");
  }
  clock_.setUnix(5000);
  const std::string good = "Check that a folder exists before writing into it";
  // Of the four texts only the first is kept: the second has 11 bytes and the third 301, both
  // outside the accepted length, and the fourth lies past the limit of three.
  script(fake_, Json::array(
                    {reply("", {{"lessons", Json::array({good, "Eleven byte", std::string(301, 'x'),
                                                         "A fourth lesson is ignored"})}})}));
  auto added = reflect(Context());
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, 1);

  auto bodies = chatBodies(fake_);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["max_tokens"], 400);
  EXPECT_EQ(
      bodies[0]["response_format"]["json_schema"]["schema"]["properties"]["lessons"]["maxItems"],
      3);
  const std::string user = bodies[0]["messages"][1]["content"];
  EXPECT_EQ(count(user, "- tool="), 15u);
  EXPECT_TRUE(
      user.starts_with("Your recent failed actions:\n- tool=tool25 input=in25\n  result=out\n"))
      << user;
  EXPECT_NE(user.find("- tool=tool39 input=in39\n  result=out\n\nExisting lessons:\n## Lessons "),
            std::string::npos);
  EXPECT_EQ(user.find("tool24 "), std::string::npos);
  EXPECT_TRUE(bodies[0]["messages"][0]["content"].get<std::string>().starts_with(
      "You are Tavrin reviewing"));

  auto lessons = loadLessons();
  ASSERT_EQ(lessons.size(), 2u);
  EXPECT_EQ(lessons[1].text, good);
  EXPECT_EQ(lessons[1].source, "reflection");
  GrowState g = loadGrow();
  EXPECT_EQ(g.last_reflect, 1039);  // the newest failure it used
  EXPECT_EQ(g.reflections, 1);

  // No failure since: nothing is asked and nothing moves.
  clock_.setUnix(9000);
  // The fallback of -1 keeps an error apart from a successful answer of 0 lessons.
  EXPECT_EQ(reflect(Context()).value_or(-1), 0);
  EXPECT_EQ(chatBodies(fake_).size(), 1u);
  EXPECT_EQ(loadGrow().last_reflect, 1039);

  // A near-duplicate of a stored lesson is not added, but the reflection counts.
  recordFailure("edit_file", "x", "no match");
  script(fake_,
         Json::array({reply("", {{"lessons", {"Always read the file before you edit it"}}})}));
  EXPECT_EQ(reflect(Context()).value_or(-1), 0);
  EXPECT_EQ(loadLessons().size(), 2u);
  EXPECT_EQ(loadGrow().reflections, 2);
  EXPECT_EQ(loadGrow().last_reflect, 9000);
}

// A failure recorded while a reflection waits for its answer is not marked as seen by it: the
// next reflection takes it.
TEST_F(GrowthTest, FailureRecordedDuringAReflectionIsLeftForTheNext) {
  // The times are the point here: the first failure is at 100, the reflection starts at 200 and
  // the second failure comes at 300. The mark must move to 100, the newest failure shown to the
  // model. Moved to the clock's time at the end, 300, it would hide the second failure for good.
  clock_.setUnix(100);
  recordFailure("run_command", "make", "no rule");
  clock_.setUnix(200);
  Json slow = reply("", {{"lessons", Json::array()}});
  slow["delay_ms"] = 1000;
  script(fake_, Json::array({slow}));
  std::atomic<bool> finished{false};
  std::thread first([&] {
    EXPECT_TRUE(reflect(Context()));
    finished = true;
  });
  // Once the request has reached the server, the reflection has already picked its failures, so
  // the one recorded next cannot be among them.
  ASSERT_TRUE(waitUntil([&] { return !chatBodies(fake_).empty(); }));
  clock_.setUnix(300);
  recordFailure("write_file", "late.txt", "disk full");
  EXPECT_FALSE(finished.load());  // recorded while the reflection was still waiting
  first.join();
  EXPECT_EQ(loadGrow().last_reflect, 100);

  script(fake_, Json::array({reply("", {{"lessons", Json::array()}})}));
  clock_.setUnix(400);
  ASSERT_TRUE(reflect(Context()));
  auto bodies = chatBodies(fake_);
  ASSERT_EQ(bodies.size(), 2u);  // the first reflection's request and this one
  const std::string user = bodies[1]["messages"][1]["content"];
  EXPECT_TRUE(user.starts_with("Your recent failed actions:\n- tool=write_file input=late.txt\n"))
      << user;
  EXPECT_EQ(user.find("tool=run_command"), std::string::npos) << user;
  EXPECT_EQ(loadGrow().last_reflect, 300);
  EXPECT_EQ(loadGrow().reflections, 2);
}

// With no cloud set up, the question goes to the local server, and its status and page text come
// back as the error. Because the state file is not created, the mark stays put and the same
// failure is offered to the next reflection.
TEST_F(GrowthTest, ReflectWithoutAnAnswerSavesNothing) {
  clock_.setUnix(100);
  recordFailure("run_command", "ls", "denied");
  clock_.setUnix(200);
  script(fake_, Json::array({{{"status", 500}, {"text", "boom"}}}));
  const std::string lessonsBefore = readText(path("lessons.json"));
  auto r = reflect(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "brain error 500: boom");
  EXPECT_FALSE(fs::exists(path("growth.json")));
  EXPECT_EQ(readText(path("lessons.json")), lessonsBefore);
}

TEST_F(GrowthTest, SelfTestAsksTheLocalServerAndSavesTheRun) {
  script(fake_, examReplies());
  // A cloud provider is configured and answers structured jobs; the exam must not reach it.
  FakeEngine cloud;
  ASSERT_TRUE(cloud.start());
  script(cloud, Json::array({{{"repeat", true},
                              {"match", {{"stream", false}}},
                              {"frames", Json::array({Json{{"content", R"({"lessons":[]})"}}})}}}));
  ::setenv("TAVRIN_CLOUD_BASE_GROQ", cloud.baseURL().c_str(), 1);
  updateSettings([](Settings& s) {
    s.cloud_boost = "always";
    s.cloud_keys = {{"groq", "gsk-test"}};
  });

  auto run = selfTest(Context());
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->time, clock_.unixSeconds());
  EXPECT_EQ(run->model, modelByID("mini")->name);
  EXPECT_EQ(run->score, 7);
  EXPECT_EQ(run->total, 8);
  EXPECT_FALSE(run->detail.at("web"));
  EXPECT_TRUE(run->detail.at("json"));
  EXPECT_EQ(run->detail.size(), 8u);
  EXPECT_TRUE(cloud.requests().empty());

  auto bodies = chatBodies(fake_);
  ASSERT_EQ(bodies.size(), 8u);
  // The exam must use exactly this prompt, built without extras, so that runs stay comparable with
  // each other.
  const std::string system = systemPrompt(modelByID("mini"), {}, {}, true);
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bodies[i]["max_tokens"], 300);
    EXPECT_FALSE(bodies[i].contains("tools"));
    EXPECT_EQ(bodies[i]["messages"][0]["content"], system);
    EXPECT_EQ(bodies[i]["messages"][1]["content"], examItems()[i].question);
  }
  GrowState g = loadGrow();
  EXPECT_EQ(g.last_self_test, clock_.unixSeconds());
  ASSERT_EQ(g.tests.size(), 1u);
  EXPECT_EQ(toJSON(testRunToJSON(g.tests[0])), toJSON(testRunToJSON(*run)));
  auto failures = loadFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].tool, "self-test");
  EXPECT_EQ(failures[0].input, "web");
  EXPECT_EQ(failures[0].error, "failed exam items: web");

  // The same set-up does reach the cloud for a reflection: the exam's silence is its own.
  EXPECT_TRUE(reflect(Context()));
  EXPECT_FALSE(cloud.requests().empty());
}

// The first three items are answered and the fourth hangs until the context is cancelled, so this
// shows that a partial run leaves no trace.
TEST_F(GrowthTest, SelfTestCancelledMidwaySavesNothing) {
  Json replies = examReplies();
  replies[3] = {{"match", {{"user_contains", "RemoteEvent"}}},
                {"frames", Json::array({Json{{"hang", true}}})}};
  script(fake_, replies);
  // Written in a compact form that a save would not produce, so even a save that changed no value
  // would show up in the comparison at the end.
  writeText(path("growth.json"), R"({"reflections": 4})");
  writeText(path("failures.json"), R"([{"time":1,"tool":"a","input":"b","error":"c"}])");
  WithCancel scope = withCancel(Context());
  std::thread canceller = startThread([&] {
    waitUntil([&] { return chatBodies(fake_).size() == 4; });
    scope.cancel();
  });
  auto run = selfTest(scope.ctx);
  canceller.join();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "context canceled");
  EXPECT_EQ(readText(path("growth.json")), R"({"reflections": 4})");
  EXPECT_EQ(readText(path("failures.json")), R"([{"time":1,"tool":"a","input":"b","error":"c"}])");
}

TEST_F(GrowthTest, SelfTestStopsForAUserTurn) {
  Json replies = examReplies();
  replies[2]["frames"][0]["delay_ms"] = 1500;  // the third answer comes after the turn began
  script(fake_, replies);
  std::thread user = startThread([&] {
    waitUntil([&] { return chatBodies(fake_).size() == 3; });
    onUserTurn(true);
  });
  auto run = selfTest(Context());
  user.join();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "interrupted — you started talking");
  // The exact number of requests is left open; what matters is that the exam stops before its last
  // item.
  EXPECT_LT(chatBodies(fake_).size(), 8u);
  EXPECT_FALSE(fs::exists(path("growth.json")));
  EXPECT_FALSE(fs::exists(path("failures.json")));
}

// The stored runs have the times 1 to 60. The new one is appended and time 1 drops out, so the
// list starts at 2 and stays at 60 entries.
TEST_F(GrowthTest, SixtyFirstRunPushesOutTheOldest) {
  GrowState g;
  for (int i = 1; i <= 60; ++i)
    g.tests.push_back({.time = i, .model = "m", .score = 1, .total = 8});
  writeText(path("growth.json"), toJSONIndent(growStateToJSON(g)));
  script(fake_, examReplies());
  ASSERT_TRUE(selfTest(Context()));
  GrowState after = loadGrow();
  ASSERT_EQ(after.tests.size(), 60u);
  EXPECT_EQ(after.tests.front().time, 2);
  EXPECT_EQ(after.tests.back().time, clock_.unixSeconds());
}

TEST_F(GrowthTest, SelfTestWithoutABrain) {
  ::unsetenv("TAVRIN_ENGINE_URL");
  auto run = selfTest(Context());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "brain not loaded");
  EXPECT_TRUE(fake_.requests().empty());
}

// Each row sets up one combination of quiet, last runs and switches, makes a single tick and
// counts the questions asked. A reflection costs one local request and a self-test eight, so 9
// means both ran.
TEST_F(GrowthTest, TickFollowsTheQuietAndIntervalRules) {
  // One answer fits both jobs: the lessons of a reflection and the answer of an exam item.
  script(fake_,
         Json::array(
             {{{"repeat", true},
               {"frames", Json::array({Json{{"content", R"({"lessons":[],"answer":"x"})"}}})}}}));
  // A cloud provider whose answers hold no object: each structured job asks it, then the local
  // server (an answer that does not decode costs the provider no cool-down).
  FakeEngine cloud;
  ASSERT_TRUE(cloud.start());
  script(cloud, Json::array({{{"repeat", true},
                              {"match", {{"stream", false}}},
                              {"frames", Json::array({Json{{"content", "no idea"}}})}}}));
  ::setenv("TAVRIN_CLOUD_BASE_GROQ", cloud.baseURL().c_str(), 1);
  updateSettings([](Settings& s) {
    s.cloud_boost = "always";
    s.cloud_keys = {{"groq", "gsk-test"}};
  });
  const int64_t kNever = -1;
  struct Case {
    const char* name;
    int64_t quiet;  // seconds since the last user turn; kNever: none yet
    int64_t reflectAgo;
    int64_t testAgo;
    size_t wantRequests;  // 1 for a reflection, 8 for a self-test
    bool userActive = false;
    bool missionRunning = false;
    bool autoImprove = true;
    bool brain = true;
  } cases[] = {
      {"no user turn yet: both", kNever, 100'000, 100'000, 9},
      {"a user turn is active", kNever, 100'000, 100'000, 0, true},
      {"a mission turn runs", kNever, 100'000, 100'000, 0, false, true},
      {"switched off", kNever, 100'000, 100'000, 0, false, false, false},
      {"no model server", kNever, 100'000, 100'000, 0, false, false, true, false},
      {"quiet 100 s", 100, 100'000, 100'000, 0},
      {"quiet 200 s: reflection only", 200, 2000, 100'000, 1},
      {"reflected 1000 s ago", 200, 1000, 100'000, 0},
      {"quiet 700 s, reflected lately: self-test", 700, 1000, 50'000, 8},
      {"tested 40,000 s ago", 700, 2000, 40'000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the turn left active by an earlier row, which would otherwise block the tick in the
    // following ones.
    resetUserFirstForTest();
    if (c.quiet != kNever) {
      // A turn that starts and ends leaves only its time behind. The clock is then set relative to
      // that time, which gives exactly the quiet the row asks for.
      onUserTurn(true);
      onUserTurn(false);
      clock_.setUnix(lastUserTurn() + c.quiet);
    } else {
      clock_.advance(std::chrono::seconds(10));
    }
    if (c.userActive) onUserTurn(true);
    if (c.missionRunning)
      setMissionTurn(std::make_shared<Turn>(withCancel(Context()), TurnOptions{}));
    if (c.brain) {
      ::setenv("TAVRIN_ENGINE_URL", fake_.baseURL().c_str(), 1);
    } else {
      ::unsetenv("TAVRIN_ENGINE_URL");
    }
    fs::remove(path("growth.json"));
    saveGrow([&](GrowState& g) {
      g.auto_improve = c.autoImprove;
      g.last_reflect = clock_.unixSeconds() - c.reflectAgo;
      g.last_self_test = clock_.unixSeconds() - c.testAgo;
    });
    recordFailure("tool", "in", "out");  // something new to reflect on
    const size_t before = chatBodies(fake_).size();
    const size_t cloudBefore = chatBodies(cloud).size();
    growthTick(Context());
    EXPECT_EQ(chatBodies(fake_).size() - before, c.wantRequests);
    // A reflection asks through llmJSON (the cloud first); the self-test never asks the cloud.
    EXPECT_EQ(chatBodies(cloud).size() - cloudBefore, c.wantRequests % 8);
  }
}

// A model server that answers every request with an error: an hour of ticks asks it a few times
// (a growing pause after each failure), logs the failure once and stores nothing, whether the
// reflection or the self-test is the job that asks.
TEST_F(GrowthTest, FailingModelIsAskedAtAGrowingPace) {
  script(fake_, Json::array({{{"repeat", true}, {"status", 500}, {"text", "boom"}}}));
  setLogFile(path("test.log"));
  for (bool failures : {true, false}) {
    SCOPED_TRACE(failures ? "a failure to reflect on" : "no failure: the self-test asks");
    // Each pass needs its own pause starting from the shortest one; the pause built up by the
    // first would hold back the second.
    resetGrowthBackoffForTest();
    fs::remove(path("growth.json"));
    fs::remove(path("failures.json"));
    if (failures) recordFailure("tool", "in", "out");
    const std::string failuresBefore = readText(path("failures.json"));
    const size_t before = chatBodies(fake_).size();
    // Both passes write to the same log, so the text before this length is cut off below.
    const size_t logBefore = readText(path("test.log")).size();
    for (int minute = 0; minute < 60; ++minute) {
      growthTick(Context());
      clock_.advance(std::chrono::minutes(1));
    }
    // At minutes 0, 15 and 45.
    EXPECT_EQ(chatBodies(fake_).size() - before, 3u);
    const std::string log = readText(path("test.log")).substr(logBefore);
    EXPECT_EQ(count(log, "[grow] "), 1u) << log;
    EXPECT_EQ(count(log, "brain error 500: boom"), 1u) << log;
    const GrowState g = loadGrow();
    EXPECT_EQ(g.last_reflect, 0);
    EXPECT_EQ(g.last_self_test, 0);
    EXPECT_TRUE(g.tests.empty());
    // A server that gives no answer is not a wrong answer, so the self-test records no failure of
    // its own.
    EXPECT_EQ(readText(path("failures.json")), failuresBefore);
  }
  setLogFile("");
}

TEST_F(GrowthTest, LoopTicksOnItsPaceUntilItsContextEnds) {
  AgentPace pace;
  pace.growthTick = std::chrono::milliseconds(5);
  setAgentPaceForTest(pace);
  script(fake_,
         Json::array(
             {{{"repeat", true},
               {"frames", Json::array({Json{{"content", R"({"lessons":[],"answer":"x"})"}}})}}}));
  recordFailure("tool", "in", "out");
  WithCancel scope = withCancel(Context());
  std::thread loop = startThread([&] { growthLoop(scope.ctx); });
  // The run's time is saved last in a tick, after the reflection, so once it is set both jobs are
  // done.
  EXPECT_TRUE(waitUntil([&] { return loadGrow().last_self_test != 0; }));
  scope.cancel();
  loop.join();
  // Many ticks may pass before the cancel, but the test clock stands still, so the interval since
  // the last reflection stays at zero and no second one starts.
  EXPECT_EQ(loadGrow().reflections, 1);
}

}  // namespace
}  // namespace tavrin
