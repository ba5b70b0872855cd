/*
 * Tests the automatic move from the "mini" model to "spark" in three layers: the choice made from
 * settings and hardware, the verdict on a tool-test reply, and whole runs of brainAutoUpgrade. The
 * whole runs share a fixture that fakes a small PC with files, points the engine address at a fake
 * server and shortens the waits. They watch a run through broadcast events, the snapshot, the
 * stored settings and the requests the fakes received. Where something must happen midway, the run
 * goes on a second thread while the test polls for a stage, acts and then joins.
 */
#include "runtime/upgrade/brain_upgrade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread_start.h"
#include "http/event_hub.h"
#include "platform/sysinfo.h"
#include "runtime/catalog/catalog.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/engine_pace.h"
#include "runtime/runtime_hooks.h"
#include "runtime/setup/routes.h"
#include "store/data_dir.h"
#include "tests/support/fake_engine.h"
#include "tests/support/fakehttp.h"
#include "tests/support/route_server.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The vendor is fixed, so cards differ by memory and the integrated flag alone. Sizes are in MiB:
// 6144 is a 6 GB card.
GPU upgradeCard(int64_t mb, bool integrated = false) {
  return GPU{.name = "card", .vendor = "amd", .vram_mb = mb, .integrated = integrated};
}

// Cores are fixed and free memory is half the total, so a case is described by its RAM and its
// cards.
Hardware upgradePC(int64_t ramMB, std::vector<GPU> gpus) {
  return Hardware{.os = "linux/amd64",
                  .cpu = "cpu",
                  .cores = 8,
                  .phys_cores = 4,
                  .p_cores = 4,
                  .ram_total_mb = ramMB,
                  .ram_free_mb = ramMB / 2,
                  .gpus = std::move(gpus)};
}

// The decision depends on both arguments, so the hardware samples are checked against recommend()
// first. A change in the recommendation rules then fails at those asserts and not as a puzzling
// mismatch in the table.
TEST(BrainUpgradeTarget, MovesOnlyAnUnpinnedMiniThatTheHardwareAllows) {
  const Hardware small = upgradePC(6 * 1024, {});  // recommends spark
  const Hardware liteNoCard =
      upgradePC(8 * 1024, {upgradeCard(1024, true)});  // lite, integrated only
  const Hardware liteSmallCard =
      upgradePC(8 * 1024, {upgradeCard(3000)});  // lite, a card under 3500 MiB
  const Hardware liteCard = upgradePC(6 * 1024, {upgradeCard(6144)});  // lite, with a 6 GB card
  ASSERT_EQ(recommend(small).id, "spark");
  ASSERT_EQ(recommend(liteNoCard).id, "lite");
  ASSERT_EQ(recommend(liteSmallCard).id, "lite");
  ASSERT_EQ(recommend(liteCard).id, "lite");
  // The big PC stands for a recommendation other than spark and lite, whichever model that is; its
  // row expects no move.
  const Hardware big = upgradePC(64 * 1024, {upgradeCard(24 * 1024)});
  ASSERT_NE(recommend(big).id, "spark");
  ASSERT_NE(recommend(big).id, "lite");

  // The variants below copy this one and change a single field, so a failing row points at one
  // condition.
  const Settings mini{.setup_done = true, .model_id = "mini"};
  Settings pinned = mini;
  pinned.brain_pinned = true;
  Settings failed = mini;
  // The field holds a model id, not a flag: "spark" here blocks the move to spark, while "lite" in
  // the next variant leaves it open.
  failed.brain_upgrade_failed = "spark";
  Settings otherFailed = mini;
  otherFailed.brain_upgrade_failed = "lite";
  Settings notDone = mini;
  notDone.setup_done = false;
  Settings onLite = mini;
  onLite.model_id = "lite";
  struct Case {
    const char* name;
    Settings settings;
    Hardware hw;
    // An empty string means no upgrade.
    std::string want;
  };
  // A PC that recommends lite is still moved to spark when it has just an integrated card or a
  // 3000 MiB one. The 6144 MiB dedicated card turns the same recommendation into no move.
  const Case cases[] = {
      {"small PC", mini, small, "spark"},
      {"lite PC without a card", mini, liteNoCard, "spark"},
      {"lite PC with a small card", mini, liteSmallCard, "spark"},
      {"lite PC with a dedicated card", mini, liteCard, ""},
      {"big PC", mini, big, ""},
      {"pinned", pinned, small, ""},
      {"failed before", failed, small, ""},
      {"another model failed", otherFailed, small, "spark"},
      {"setup not done", notDone, small, ""},
      {"not on mini", onLite, small, ""},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure, which would otherwise show the same source position for
    // each row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(brainUpgradeTarget(c.settings, c.hw), c.want);
  }
}

// The message is pasted in as raw JSON, so it must already be valid: {"content":"x"} becomes
// {"choices":[{"message":{"content":"x"}}]}.
std::string reply(const std::string& message) {
  return R"({"choices":[{"message":)" + message + "}]}";
}

// The arguments travel as a JSON string that itself holds JSON, hence the dump(). Bad arguments
// such as 21*2 therefore still give a readable body, and the fault is found when the arguments are
// judged, not when the body is parsed.
std::string call(const std::string& name, const std::string& args) {
  return reply(R"({"content":"","tool_calls":[{"function":{"name":")" + name + R"(","arguments":)" +
               Json(args).dump() + "}}]}");
}

// Judging has two steps: toolTestReplyFrom must get a JSON object out of the body, then
// checkToolTest rules on it together with the HTTP status. All table rows pass the first step; the
// two bodies after the loop fail it.
TEST(CheckToolTest, NamesWhatIsWrongWithTheReply) {
  const std::string longText(200, 'x');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // empty: passes
  };
  // An "error" member fails the test even with HTTP 200. Text that came instead of a call is
  // quoted in escaped form, so a line break in it stays as \n, and is cut to 120 characters: the
  // 200 x's come back as 120. An argument made of blanks counts as missing.
  const Case cases[] = {
      {"good", 200, call("calculate", R"({"expression":"21*2"})"), ""},
      {"server error", 500, R"({"error":{"message":"oom"}})",
       R"(tool test failed (HTTP 500: {"message":"oom"}))"},
      {"error member", 200, R"({"error":"bad model","choices":[]})",
       "tool test failed (HTTP 200: bad model)"},
      {"no choices", 200, R"({"choices":[]})", "tool test: empty reply"},
      {"no choices member", 200, R"({"id":"x"})", "tool test: empty reply"},
      {"text with quotes", 200, reply(R"({"content":"I \"think\"\nit's 42"})"),
       R"(tool test: no tool call came back (the engine may not know this model's format): "I \"think\"\nit's 42")"},
      {"long text", 200, reply(R"({"content":")" + longText + R"("})"),
       "tool test: no tool call came back (the engine may not know this model's format): \"" +
           std::string(120, 'x') + "\""},
      {"other name", 200, call("calc", R"({"expression":"21*2"})"),
       R"(tool test: malformed tool call calc({"expression":"21*2"}))"},
      {"list arguments", 200, call("calculate", "[1]"),
       "tool test: malformed tool call calculate([1])"},
      {"not JSON", 200, call("calculate", "21*2"),
       "tool test: malformed tool call calculate(21*2)"},
      {"number", 200, call("calculate", R"({"expression":42})"),
       R"(tool test: tool call without its argument: {"expression":42})"},
      {"blank", 200, call("calculate", R"({"expression":"  "})"),
       R"(tool test: tool call without its argument: {"expression":"  "})"},
      {"missing", 200, call("calculate", "{}"), "tool test: tool call without its argument: {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = toolTestReplyFrom(c.body);
    ASSERT_TRUE(r);
    auto verdict = checkToolTest(c.status, *r);
    if (c.want.empty()) {
      EXPECT_TRUE(verdict) << verdict.error().message();
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().message(), c.want);
    }
  }
  // HTML is not JSON, and [1] is JSON but not an object; neither counts as a reply.
  EXPECT_FALSE(toolTestReplyFrom("<html>oops</html>"));
  EXPECT_FALSE(toolTestReplyFrom("[1]"));
}

// The fake answers with an HTML error page, so the call fails, yet the request was recorded and
// can be inspected. One exchange thus covers both the error text and what is sent.
TEST(BrainSmokeTest, AsksForAForcedCalculateCall) {
  FakeHttp server;
  server.route("POST", "/v1/chat/completions", [](const FakeRequest&) {
    return FakeReply::text(500, "<html><body>Internal error</body></html>", "text/html");
  });
  auto port = server.start();
  ASSERT_TRUE(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  auto r = brainSmokeTest(Context(), base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tool test: unreadable reply (HTTP 500)");
  auto sent = parseJSON(server.requests().at(0).body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["tool_choice"], "required");
  EXPECT_EQ((*sent)["max_tokens"], 200);
  EXPECT_EQ((*sent)["reasoning_effort"], "none");
  EXPECT_EQ((*sent)["messages"][0]["content"], "What is 21*2? Use the calculate tool.");
  EXPECT_EQ((*sent)["tools"][0]["function"]["parameters"]["required"][0], "expression");

  // An empty address has its own message, without the "tool test: " prefix that the connection
  // failure below must carry.
  EXPECT_EQ(brainSmokeTest(Context(), "").error().message(), "the engine isn't ready");
  // With the server stopped the same address no longer answers. The rest of that message depends
  // on the network error, so just the prefix is compared.
  server.stop();
  EXPECT_TRUE(brainSmokeTest(Context(), base).error().message().starts_with("tool test: "));
}

// Records the "brainup" stages and "toast" texts broadcast while it lives.
class EventLog {
 public:
  // Subscribing happens on construction, so the log must exist before the run it is to record.
  EventLog() : q_(eventHub().subscribe()) {}
  ~EventLog() { eventHub().unsubscribe(q_); }
  // Takes what is queued and returns without waiting, so call it once the run has ended. Events
  // that don't parse are skipped.
  void drain() {
    while (auto e = q_->tryRecv()) {
      auto j = parseJSON((*e)->json());
      if (!j) continue;
      if ((*j)["kind"] == "brainup") {
        const std::string stage = (*j)["data"]["stage"].get<std::string>();
        // Repeats in a row collapse into one stage, so "downloading" sent several times with new
        // notes is listed once. The notes keep one entry per event, so the two lists can differ in
        // length.
        if (stages.empty() || stages.back() != stage) stages.push_back(stage);
        notes.push_back((*j)["data"]["note"].get<std::string>());
      } else if ((*j)["kind"] == "toast") {
        toasts.push_back((*j)["data"]["text"].get<std::string>());
      }
    }
  }
  std::vector<std::string> stages, notes, toasts;

 private:
  // Kept because unsubscribing needs the same queue that subscribe() returned.
  std::shared_ptr<EventHub::Queue> q_;
};

// A small PC (recommends "spark") on "mini" with the spark file complete, its engine at a fake.
class BrainUpgradeRun : public ::testing::Test {
 protected:
  // Builds the fake PC first, since the recommendation depends on it, then the settings and the
  // model file, and last the engine address and the pace. Each whole run starts from this state.
  void SetUp() override {
    const std::string root = home_.outside("sys-root");
    // 6000000 kB is about 5859 MiB, close to the 6 GB sample in the target test. With the empty
    // drm folder there is no card to find.
    writeText(root + "/proc/meminfo", "MemTotal:        6000000 kB\nMemAvailable:    3000000 kB\n");
    writeText(root + "/proc/cpuinfo", "processor\t: 0\nmodel name\t: Small CPU\n");
    fs::create_directories(root + "/sys/class/drm");
    setSystemRootForTest(root);
    // Stops the test early if the fake files don't lead to spark, as the runs below would then
    // have no target.
    ASSERT_EQ(recommend(detectHardware(true)).id, "spark");

    initSettings();
    updateSettings([](Settings& s) {
      s.setup_done = true;
      s.model_id = "mini";
    });
    const ModelSpec* spark = modelByID("spark");
    sparkFile_ = pathIn({"models", spark->file});
    writeText(sparkFile_, "");
    // Gives the file the exact size the catalog lists without writing the content, which is enough
    // for it to pass as complete. That is why the runs that keep it never report "downloading".
    fs::resize_file(sparkFile_, static_cast<uintmax_t>(spark->size));

    ASSERT_TRUE(llm_.start());
    ::setenv("TAVRIN_ENGINE_URL", llm_.baseURL().c_str(), 1);
    ::setenv("TAVRIN_TEST_BRAINUP", "1", 1);
    ::setenv("TAVRIN_TEST_PACE", "1", 1);
    // Shortens the retry and polling waits to 20 and 50 ms so that whole runs finish quickly;
    // TearDown puts the defaults back.
    EnginePace pace;
    pace.switchLockRetry = std::chrono::milliseconds(20);
    pace.switchNotQuiet = std::chrono::milliseconds(20);
    pace.upgradeTick = std::chrono::milliseconds(50);
    setEnginePaceForTest(pace);
    setRuntimeHooks({});
    // The upgrade's state and the engine outlive a single test, so both are cleared before the
    // run.
    resetBrainUpgradeForTest();
    chatEngine().Stop();
  }
  // Undoes what SetUp changed for the whole process: the hooks, the pace, the environment and the
  // system root would otherwise leak into later tests.
  void TearDown() override {
    chatEngine().Stop();
    setRuntimeHooks({});
    setEnginePaceForTest(EnginePace{});
    for (const char* v : {"TAVRIN_ENGINE_URL", "TAVRIN_TEST_BRAINUP", "TAVRIN_TEST_PACE"}) {
      ::unsetenv(v);
    }
    setSystemRootForTest("");
    // Must follow the reset of the root, so that detection no longer reads the fake files.
    detectHardware(true);
  }

  // One reply set to repeat, so a test needn't know how many requests the run will make.
  void script(std::vector<Json> frames) {
    EngineReply r;
    r.repeat = true;
    r.frames = std::move(frames);
    llm_.setScript(EngineScript{.replies = {r}});
  }

  // Keeps the chat requests and leaves out others the engine client may send. An unreadable body
  // becomes a null value instead of being dropped, so the size still equals the number of chat
  // requests.
  std::vector<Json> chatBodies() {
    std::vector<Json> out;
    for (const FakeRequest& r : llm_.requests()) {
      if (r.path.ends_with("/chat/completions")) out.push_back(parseJSON(r.body).value_or(Json()));
    }
    return out;
  }

  // Declared first and so destroyed last: the temporary home outlives the fake engine.
  TempHome home_;
  FakeEngine llm_;
  std::string sparkFile_;
};

// The streamed form of the call that passes in the table above: the arguments are again a string
// holding JSON.
Json calculateCall() {
  return Json{{"tool_calls", Json::array({Json{{"index", 0},
                                               {"id", "call_1"},
                                               {"name", "calculate"},
                                               {"arguments", R"({"expression":"21*2"})"}}})}};
}

// The whole path with the file already in place: wait for quiet, switch, ask the tool test, keep
// the new model.
TEST_F(BrainUpgradeRun, SwitchesToSparkWhenTheToolTestPasses) {
  script({calculateCall(), Json{{"finish", "tool_calls"}}});
  EventLog events;
  brainAutoUpgrade();
  events.drain();
  EXPECT_EQ(events.stages, (std::vector<std::string>{"waiting", "switching", "done"}));
  EXPECT_EQ(events.toasts,
            (std::vector<std::string>{"🧠 Tavrin now thinks with Tavrin Spark (MiniCPM5-2B) — "
                                      "smarter, same speed class. Your old brain stays as a "
                                      "backup."}));
  EXPECT_EQ(getSettings().model_id, "spark");
  const auto bodies = chatBodies();
  // The tool test is the single chat request of a successful run.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["tool_choice"], "required");
  EXPECT_EQ(bodies[0]["max_tokens"], 200);
  const Json snap = brainUpgradeSnapshot();
  EXPECT_EQ(snap["stage"], "done");
  EXPECT_EQ(snap["running"], false);
}

// Plain text is a correct answer to the sum but not a tool call, so the switch is undone. No toast
// is shown, and the model's id is stored as failed.
TEST_F(BrainUpgradeRun, GoesBackForGoodWhenTheNewBrainAnswersWithText) {
  script({Json{{"content", "It is 42."}}, Json{{"finish", "stop"}}});
  EventLog events;
  brainAutoUpgrade();
  events.drain();
  EXPECT_EQ(events.stages, (std::vector<std::string>{"waiting", "switching", "failed"}));
  EXPECT_EQ(events.notes.back(), "Tavrin Spark didn't work on this PC — staying with Tavrin Mini");
  EXPECT_TRUE(events.toasts.empty());
  EXPECT_EQ(getSettings().model_id, "mini");
  EXPECT_EQ(getSettings().brain_upgrade_failed, "spark");
  EXPECT_EQ(chatEngine().status(), "ready");  // the old brain came back

  const size_t asked = chatBodies().size();
  EventLog again;
  brainAutoUpgrade();
  again.drain();
  // The stored failure leaves the second run without a target, so it ends before its first stage
  // and asks the engine nothing.
  EXPECT_TRUE(again.stages.empty());
  EXPECT_EQ(chatBodies().size(), asked);
}

TEST_F(BrainUpgradeRun, ModelChangesWaitWhileItSwitches) {
  // The tool test's answer is held back until its time limit passes.
  EngineReply held;
  held.repeat = true;
  held.frames = {calculateCall(), Json{{"finish", "tool_calls"}}};
  held.delay = std::chrono::seconds(60);
  llm_.setScript(EngineScript{.replies = {held}});
  // Starts from the pace SetUp installed, keeping its short waits, and changes the tool test's
  // limit alone. The reply is held for 60 s against a limit of 1.5 s, so the test must time out.
  EnginePace pace = enginePace();
  pace.smokeTestLimit = std::chrono::milliseconds(1500);
  setEnginePaceForTest(pace);

  RouteServer server([](RouteGroup& g) {
    modelRoutes(g);
    usageRoutes(g);
  });
  std::thread run = startThread([] { brainAutoUpgrade(); });
  // From here the held reply keeps the switch in progress while both routes are called.
  ASSERT_TRUE(waitUntil([] { return brainSwitching(); }));
  const std::string busy =
      R"({"error":"Tavrin is switching to its new brain right now — try again in a minute."})"
      "\n";
  auto r = server.call("POST", "/api/model", R"({"model_id":"max"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, busy);
  // Even a request for the model being switched to is refused, with the same status and text.
  r = server.call("POST", "/api/model/switch", R"({"model_id":"spark"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, busy);
  run.join();
  EXPECT_FALSE(brainSwitching());
  // The timed-out tool test counts as a failure, so the run ended back on mini.
  EXPECT_EQ(getSettings().model_id, "mini");
}

TEST_F(BrainUpgradeRun, AChatDuringTheWaitPostponesTheSwitch) {
  script({calculateCall(), Json{{"finish", "tool_calls"}}});
  // Atomic because the run's thread reads both values through the hook while the test changes
  // them.
  std::atomic<int> active{1};
  std::atomic<int64_t> last{std::time(nullptr)};
  // The hook refers to the two locals above, so the run is joined before they go out of scope.
  setRuntimeHooks({.userTurns = [&] {
    return UserTurnsView{.active = active.load(), .lastStarted = last.load()};
  }});
  EXPECT_FALSE(quietForSwitch());
  std::thread run = startThread([] { brainAutoUpgrade(); });
  ASSERT_TRUE(waitUntil([] { return brainUpgradeSnapshot()["stage"] == "waiting"; }));
  // The turn ends; the switch still waits 2 s (the test pace) after that turn began.
  last = std::time(nullptr);
  // Cleared after the start time is renewed. In the other order the run could see no active turn
  // together with an old start time, and switch too early.
  active = 0;
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_FALSE(quietForSwitch());
  run.join();
  // Start times are whole seconds. A turn begun at 10.9 is stored as 10, so a 2 s wait can end at
  // 12.0, just 1.1 s later; hence the check for one second and not two.
  EXPECT_GE(std::chrono::steady_clock::now() - ended, std::chrono::seconds(1));
  EXPECT_EQ(brainUpgradeSnapshot()["stage"], "done");
  EXPECT_EQ(getSettings().model_id, "spark");
}

TEST_F(BrainUpgradeRun, AUserChoiceDuringTheWaitKeepsIt) {
  // A turn that stays active holds the run in "waiting" until the hook is removed.
  setRuntimeHooks({.userTurns = [] { return UserTurnsView{.active = 1}; }});
  std::thread run = startThread([] { brainAutoUpgrade(); });
  ASSERT_TRUE(waitUntil([] { return brainUpgradeSnapshot()["stage"] == "waiting"; }));
  // Saved before the hook is removed, so the run finds the user's choice when its wait ends.
  updateSettings([](Settings& s) {
    s.model_id = "lite";
    s.brain_pinned = true;
  });
  setRuntimeHooks({});
  run.join();
  const Json snap = brainUpgradeSnapshot();
  EXPECT_EQ(snap["stage"], "failed");
  EXPECT_EQ(snap["note"], "you picked a brain yourself — keeping it");
  EXPECT_EQ(getSettings().model_id, "lite");
  // The choice is noticed before the switch, so the tool test was never asked.
  EXPECT_TRUE(chatBodies().empty());
}

TEST_F(BrainUpgradeRun, DownloadsTheMissingFileFromTheHub) {
  fs::remove(sparkFile_);
  FakeHttp hub;
  // Switches the hub from refusing with 404 to a reply that never finishes; atomic because the
  // hub's handler reads it while the test runs.
  std::atomic<bool> refuse{true};
  hub.setFallback([&](const FakeRequest&) {
    if (refuse) return FakeReply::text(404, "Entry not found");
    FakeReply hang = FakeReply::text(200, "");
    hang.hang = true;
    return hang;
  });
  auto port = hub.start();
  ASSERT_TRUE(port);
  ::setenv("TAVRIN_HF_BASE", ("http://127.0.0.1:" + std::to_string(*port)).c_str(), 1);

  // A hub that refuses the file: the failed stage, for the next start to resume.
  EventLog events;
  brainAutoUpgrade();
  events.drain();
  EXPECT_EQ(events.stages, (std::vector<std::string>{"downloading", "failed"}));
  EXPECT_EQ(brainUpgradeSnapshot()["note"],
            "Download paused — it continues next time Tavrin starts.");
  ASSERT_FALSE(hub.requests().empty());
  EXPECT_EQ(hub.requests()[0].path, "/MiniCPM5-2B-Q4_K_M.gguf");
  EXPECT_EQ(getSettings().model_id, "mini");

  // A download that never ends is cancelled by a model change, with no further stage.
  refuse = false;
  // A failed download, unlike a failed tool test, doesn't rule the model out, so a second run
  // tries again.
  std::thread run = startThread([] { brainAutoUpgrade(); });
  ASSERT_TRUE(waitUntil([] {
    return brainUpgradeSnapshot()["stage"] == "downloading" &&
           brainUpgradeSnapshot()["running"] == true;
  }));
  const auto asked = std::chrono::steady_clock::now();
  cancelBrainUpgrade();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  // Checked right after the cancel returns, before the join: cancelBrainUpgrade must not return
  // while the run still counts as running.
  EXPECT_EQ(brainUpgradeSnapshot()["running"], false);
  EXPECT_EQ(brainUpgradeSnapshot()["stage"], "downloading");
  run.join();
  hub.stop();
  ::unsetenv("TAVRIN_HF_BASE");
}

TEST_F(BrainUpgradeRun, NothingRunsForAnOutsideServerOrModelPath) {
  ::unsetenv("TAVRIN_TEST_BRAINUP");
  // The fixture's engine address is still set; without the test variable it counts as an outside
  // server, and the upgrade leaves it alone.
  brainAutoUpgrade();
  ::setenv("TAVRIN_TEST_BRAINUP", "1", 1);
  ::setenv("TAVRIN_MODEL_PATH", sparkFile_.c_str(), 1);
  brainAutoUpgrade();
  ::unsetenv("TAVRIN_MODEL_PATH");
  // Still the empty stage from SetUp's reset, so neither call got as far as a first stage.
  EXPECT_EQ(brainUpgradeSnapshot()["stage"], "");
  EXPECT_EQ(getSettings().model_id, "mini");
}

}  // namespace
}  // namespace tavrin
