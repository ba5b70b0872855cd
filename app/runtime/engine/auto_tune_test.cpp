/*
 * Covers tuning from its pure functions up to whole runs. The first tests compare the key,
 * candidate list, prompt and winner with exact expected values for fixed inputs. The AutoTune
 * tests then drive the shared chatEngine() against a fake server and judge a run by what it leaves
 * behind: launched processes, log lines, stored settings and engine status. Engine, settings,
 * tuning flag and tried keys are process-wide, so the fixture resets them around a test. Runs in
 * the background are awaited before their effects are counted.
 */
#include "runtime/engine/auto_tune.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "runtime/engine/engine.h"
#include "runtime/engine/machine_load.h"
#include "runtime/gate/brain_gate.h"
#include "runtime/runtime_hooks.h"
#include "store/settings.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

TEST(TuneKey, ModelHardwareAndCards) {
  const ModelSpec* mini = modelByID("mini");
  ASSERT_NE(mini, nullptr);
  struct Case {
    int64_t ramMB;
    std::vector<GPU> gpus;
    std::string want;
  };
  GPU nv{.name = "NVIDIA GeForce RTX 4060", .vendor = "nvidia", .vram_mb = 8188};
  GPU igpu{.name = "Intel UHD", .vendor = "intel", .vram_mb = 511, .integrated = true};
  // RAM is rounded while graphics memory is cut down: 16383 / 1024 is just under 16 and gives
  // 16GB, but 8188 / 512 is 15.99 and gives 15, and 511 / 512 gives 0. Without adapters the key
  // still ends in the last bar.
  const std::vector<Case> cases = {
      {16383, {}, "v2|mini|Ryzen 5|6|12|16GB|"},
      {1536, {}, "v2|mini|Ryzen 5|6|12|2GB|"},  // 1.5 rounds away from zero
      {32768, {nv, igpu}, "v2|mini|Ryzen 5|6|12|32GB|NVIDIA GeForce RTX 4060/15,Intel UHD/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Hardware hw;
    hw.cpu = "Ryzen 5";
    hw.phys_cores = 6;
    hw.cores = 12;
    hw.ram_total_mb = c.ramMB;
    hw.gpus = c.gpus;
    EXPECT_EQ(tuneKey(*mini, hw), c.want);
  }
}

// The variant is part of the text because one list can hold the same profile name twice, as
// "Fast/cpu" and "Fast/vulkan" in the card case.
std::vector<std::string> names(const std::vector<EngineProfile>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.name + "/" + p.variant);
  return out;
}

TEST(TuneCandidates, FollowTheVariantAndTheHardware) {
  ModelSpec model = *modelByID("mini");
  Hardware plain;
  plain.phys_cores = 4;
  plain.cores = 4;
  plain.p_cores = 4;
  plain.ram_total_mb = 16384;
  Hardware hybrid = plain;
  // 8 of 16 cores here against 4 of 4 in `plain`: p_cores below phys_cores is what must add the
  // all-cores candidate.
  hybrid.p_cores = 8;
  hybrid.phys_cores = 16;
  hybrid.cores = 24;
  Hardware intel = plain;
  // 512 MB is below the 1536 MB limit, yet the integrated chip must still bring in the vulkan
  // candidates; the limit applies to separate cards, so 1024 MB stays out and 4096 MB gets in.
  intel.gpus = {{.name = "Intel UHD", .vendor = "intel", .vram_mb = 512, .integrated = true}};
  Hardware smallCard = plain;
  smallCard.gpus = {{.name = "GT 710", .vendor = "nvidia", .vram_mb = 1024}};
  Hardware card = plain;
  card.gpus = {{.name = "RTX 3050", .vendor = "nvidia", .vram_mb = 4096}};
  ModelSpec big = model;
  big.need_vram_gb = 40;

  struct Case {
    const char* name;
    std::string variant;
    ModelSpec model;
    Hardware hw;
    std::vector<std::string> want;
  };
  // The lists are compared in order, which matters beyond looks: the first trial becomes the
  // baseline, and an earlier trial wins a tie.
  const Case cases[] = {
      {"cpu alone", "cpu", model, plain, {"Standard/cpu", "Fast/cpu"}},
      {"hybrid", "cpu", model, hybrid, {"Standard/cpu", "Fast/cpu", "Fast, all cores/cpu"}},
      {"intel chip",
       "cpu",
       model,
       intel,
       {"Standard/cpu", "Fast/cpu", "Fast + built-in GPU/vulkan", "GPU reads + CPU writes/vulkan"}},
      {"small card", "cpu", model, smallCard, {"Standard/cpu", "Fast/cpu"}},
      {"card",
       "cpu",
       model,
       card,
       {"Standard/cpu", "Fast/cpu", "Fast/vulkan", "GPU reads + CPU writes/vulkan"}},
      {"gpu fits", "cuda12", model, card, {"Standard/cuda12", "Fast/cuda12"}},
      {"gpu too small", "cuda12", big, card, {"Standard/cuda12", "Fast/cuda12", "CPU only/cpu"}},
      {"custom",
       "custom",
       big,
       hybrid,
       {"Standard/custom", "Fast/custom", "Fast, all cores/custom"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names(tuneCandidates(c.variant, c.model, c.hw)), c.want) << c.name;
  }

  auto hy = tuneCandidates("cpu", model, hybrid);
  // hy[2] is "Fast, all cores". Its thread count must be the 16 physical cores, neither the 8
  // p_cores nor the 24 logical ones.
  auto args = profileArgs("", model, hy[2], Settings{}, hybrid);
  EXPECT_EQ(args, (std::vector<std::string>{"-t", "16", "-tb", "16"}));
  auto ro = tuneCandidates("cpu", model, intel)[3];
  EXPECT_TRUE(ro.igpu);
  EXPECT_TRUE(ro.read_only_gpu);
}

TEST(BenchPrompt, IsByteExact) {
  const std::string p = benchPrompt();
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The digest pins every byte of the prompt; the size and ending checked below help to narrow
  // down a mismatch.
  EVP_Digest(p.data(), p.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits with a leading zero per byte: the digest begins with the byte 01, which would
  // otherwise print as "1" and shift the rest.
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  EXPECT_EQ(hex, "01464d23420e64d170e6cad27e98f72d3faa18f2e24faee1ffc03c97bcda23cf");
  EXPECT_EQ(p.size(), 4490u);
  EXPECT_TRUE(p.ends_with("observation 29.\n\nEssay:"));
}

TEST(TuneWinner, SmallestMeasuredTurnEarlierOnATie) {
  // Both rates are the same for all trials, so only turn_sec and err can decide the winner.
  auto trial = [](const char* name, double turn, const char* err = "") {
    return TuneTrial{
        .profile = {.name = name}, .prompt_tps = 1, .gen_tps = 1, .turn_sec = turn, .err = err};
  };
  struct Case {
    const char* name;
    std::vector<TuneTrial> trials;
    std::optional<size_t> want;
    double baseline;
  };
  // In "tie" the 6 at index 1 beats the equal 6 at index 2. In "unmeasured" a turn of 0 is no
  // measurement and the 5 carries an error, so neither may win.
  const Case cases[] = {
      {"fastest", {trial("Standard", 9), trial("Fast", 6), trial("Fast, all cores", 7)}, 1, 9},
      {"tie", {trial("Standard", 9), trial("Fast", 6), trial("B", 6)}, 1, 9},
      {"standard failed", {trial("Standard", 0, "engine exited: boom"), trial("Fast", 6)}, 1, 0},
      {"unmeasured",
       {trial("Standard", 0), trial("Fast", 5, "benchmark HTTP 500")},
       std::nullopt,
       0},
      {"none", {}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto w = tuneWinner(c.trials);
    EXPECT_EQ(w, c.want) << c.name;
    // Without a winner there is no index to build a result from.
    if (!w) continue;
    TuneResult r = tuneResultOf(c.trials, *w, "2026-12-13T19:15:00+01:00");
    EXPECT_EQ(r.baseline_sec, c.baseline) << c.name;
    EXPECT_EQ(r.best.name, c.trials[*w].profile.name) << c.name;
    Json j;
    to_json(j, r);
    EXPECT_EQ(j["trials"].size(), c.trials.size()) << c.name;
    EXPECT_EQ(j["trials"][0].contains("err"), !c.trials[0].err.empty()) << c.name;
  }
}

// Tuning against the shared engine started with the fake server binary (variant "custom").
class AutoTune : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Tried keys live as long as the process, so a key used by an earlier test would otherwise
    // stop an automatic run here.
    resetAutoTuneForTest();
    // Fixed hardware keeps the tuning key and the number of candidates the same on whatever
    // machine runs the tests.
    chatEngine().setHardwareForTest(testHardware());
    EnginePace pace = enginePace();
    pace.benchLimit = std::chrono::milliseconds(10'000);
    setEnginePace(pace);
    // With exec the fake server replaces the shell and keeps its pid, so the process the engine
    // kills is the server itself.
    runner_ = script("fake.sh", "exec '" + fakeEngine() + "' \"$@\"");
    ::setenv("TAVRIN_ENGINE_BIN", runner_.c_str(), 1);
  }
  void TearDown() override {
    // A run still under way could start another server after the Stop below, so it has to end
    // first.
    waitUntil([] { return !tuningActive(); });
    chatEngine().Stop();
    chatEngine().setHardwareForTest(std::nullopt);
    resetAutoTuneForTest();
    EngineTest::TearDown();
  }
  // Writes the replies before starting, because the server gets the path of the script as an
  // argument. Returns once Start has succeeded.
  void startWith(const Json& script) {
    std::string path = home_.path("script.json");
    writeText(path, toJSON(script));
    fakeArgs(toJSON(Json::array({"--script", path})));
    auto r = chatEngine().Start(Context());
    ASSERT_TRUE(r) << r.error().message();
  }

  std::string runner_;
};

TEST_F(AutoTune, MeasuresEveryCandidateStoresTheWinnerAndStartsIt) {
  startWith({{"replies", Json::array()}});
  // Counted after the first start, so the comparison below covers only what the run launches.
  auto started = pids(runner_).size();
  ASSERT_TRUE(waitUntil([] { return chatEngine().status() == "ready"; }));
  auto r = runAutoTune(Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->trials.size(), 2u);  // Standard and Fast on a 4-core PC
  EXPECT_EQ(r->baseline_sec, r->trials[0].turn_sec);
  EXPECT_GT(r->turn_sec, 0);
  // Two candidates, then the normal start.
  EXPECT_EQ(pids(runner_).size(), started + 3);
  Settings s = getSettings();
  const std::string key = tuneKey(*modelByID("mini"), testHardware());
  ASSERT_TRUE(s.tuned.contains(key));
  const Json& stored = s.tuned[key];
  EXPECT_EQ(stored["trials"].size(), 2u);
  EXPECT_TRUE(std::regex_match(stored["at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
  EXPECT_EQ(chatEngine().status(), "ready");
  // The final start must run whatever the run stored, so the profile is compared with the stored
  // one and not with a fixed name.
  EXPECT_EQ(chatEngine().snapshot()["profile"]["name"], stored["best"]["name"]);
  EXPECT_EQ(logCount("[tune] Standard: read 500.0 t/s, write 25.0 t/s"), 1);
  EXPECT_EQ(logCount("Tuning Tavrin for this PC — test 2 of 2 (Fast)…"), 0);  // a status, not a log
  EXPECT_FALSE(tuningActive());
}

TEST_F(AutoTune, NoTimingsMeansNoSetupAndTheNormalStart) {
  // The server answers the completion, but without timings, so both candidates start and then fail
  // in the benchmark: one log line each. The run still ends with a normal start, and nothing is
  // stored.
  startWith(Json{{"replies", Json::array({{{"match", {{"path", "/completion"}}},
                                           {"repeat", true},
                                           {"json", {{"content", "x"}}}}})}});
  auto r = runAutoTune(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no setup could be measured");
  EXPECT_EQ(logCount("benchmark returned no timings"), 2);
  EXPECT_EQ(chatEngine().status(), "ready");
  EXPECT_TRUE(getSettings().tuned.empty());
}

TEST_F(AutoTune, ClaimsRefuseASecondRunAndOutsideServers) {
  // An outside server.
  ::setenv("TAVRIN_ENGINE_URL", "http://127.0.0.1:9", 1);
  ASSERT_TRUE(chatEngine().Start(Context()));
  // The test itself holds the flag from here; runAutoTune has to refuse, while runClaimedAutoTune
  // accepts the claim and gives it back even though it fails.
  ASSERT_TRUE(claimTuning());
  EXPECT_FALSE(claimTuning());
  auto busy = runAutoTune(Context());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "tuning already running");
  auto none = runClaimedAutoTune(Context());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "engine not running");
  EXPECT_FALSE(tuningActive());

  // The outside server is still configured, so this error also shows that the model is looked up
  // before the engine is checked.
  updateSettings([](Settings& s) { s.model_id = "not-in-the-catalog"; });
  auto noModel = runAutoTune(Context());
  ASSERT_FALSE(noModel);
  EXPECT_EQ(noModel.error().message(), "no model selected");
}

TEST_F(AutoTune, AutomaticRunsOncePerKeyEvenWhenItFailed) {
  ::setenv("TAVRIN_ENGINE_URL", "http://127.0.0.1:9", 1);
  ASSERT_TRUE(chatEngine().Start(Context()));
  updateSettings([](Settings& s) { s.auto_tune = true; });
  // Start returns early for an outside server, before its own call of maybeAutoTune, so the calls
  // in this test are the only triggers.
  EXPECT_TRUE(maybeAutoTune("k1"));  // fails at once: an outside server
  ASSERT_TRUE(waitUntil([&] { return logCount("[tune] engine not running") == 1; }));
  // Once the flag is down, the refusal that follows can only come from the tried key, not from a
  // run still going.
  ASSERT_TRUE(waitUntil([] { return !tuningActive(); }));
  EXPECT_FALSE(maybeAutoTune("k1"));
  // An empty object is enough: the presence of the key counts, not its content.
  updateSettings([](Settings& s) { s.tuned["k2"] = Json::object(); });
  EXPECT_FALSE(maybeAutoTune("k2"));
  // A switch to another model under way holds the memory: nothing begins, and the key stays
  // untried.
  auto switching = std::make_shared<std::atomic<bool>>(true);
  // The hook keeps its own share of the atomic, so it stays valid however long the hook is held.
  setRuntimeHooks({.brainSwitching = [switching] { return switching->load(); }});
  EXPECT_FALSE(maybeAutoTune("k4"));
  switching->store(false);
  // The refusal a moment ago must not have marked k4 as tried.
  EXPECT_TRUE(maybeAutoTune("k4"));
  ASSERT_TRUE(waitUntil([&] { return logCount("[tune] engine not running") == 2; }));
  ASSERT_TRUE(waitUntil([] { return !tuningActive(); }));
  setRuntimeHooks({});
  updateSettings([](Settings& s) { s.auto_tune = false; });
  // k3 has been neither tried nor stored, which leaves the setting as the reason for the refusal.
  EXPECT_FALSE(maybeAutoTune("k3"));
}

// An automatic run begins only on a calm PC: on a busy one the server stays as it is, nothing is
// stored and the key is left for the next ready, which finds the PC calm and runs. A run the owner
// asks for does not look at the load.
TEST_F(AutoTune, AutomaticRunsWaitForACalmPCManualOnesDoNot) {
  updateSettings([](Settings& s) { s.auto_tune = true; });
  const std::string key = tuneKey(*modelByID("mini"), testHardware());
  // Exactly one busy processor already counts as busy; 0.9 further down does not. The load is set
  // before the start because the start's own ready takes the sample.
  setMachineLoadForTest(MachineLoad{.busy = 1.0, .processors = 4});
  startWith({{"replies", Json::array()}});  // its ready asks for an automatic run
  const int served = chatEngine().pidForTest();
  ASSERT_TRUE(waitUntil([&] {
    return logCount(
               "[tune] this PC is busy (1.0 of 4 processors in use); tuning waits for a "
               "calmer start") == 1;
  }));
  // The log line can appear before the task has ended, so the state is checked only after the task
  // is gone.
  ASSERT_TRUE(waitUntil([] { return tuneTasks().running() == 0; }));
  EXPECT_EQ(logCount("[tune]"), 1);
  EXPECT_EQ(chatEngine().pidForTest(), served);  // never stopped
  EXPECT_EQ(pids(runner_).size(), 1u);
  EXPECT_EQ(chatEngine().status(), "ready");
  EXPECT_TRUE(getSettings().tuned.empty());

  // The next ready on the key, other work now just under one processor's worth.
  setMachineLoadForTest(MachineLoad{.busy = 0.9, .processors = 4});
  ASSERT_TRUE(chatEngine().Start(Context()));
  ASSERT_TRUE(waitUntil([&] { return getSettings().tuned.contains(key); }));
  // The winner is stored before the final start reads it, so seeing the key does not mean the last
  // server is up; the launches are counted after the task ends.
  ASSERT_TRUE(waitUntil([] { return tuneTasks().running() == 0; }));
  EXPECT_EQ(logCount("[tune] winner"), 1);
  EXPECT_EQ(pids(runner_).size(), 5u);  // the two starts, two candidates and the final start
  EXPECT_EQ(chatEngine().status(), "ready");

  // The owner's run on a fully busy PC.
  updateSettings([](Settings& s) {
    // With the old result removed and automatic runs off, a key found afterwards can only come
    // from the manual run.
    s.tuned.clear();
    s.auto_tune = false;
  });
  setMachineLoadForTest(MachineLoad{.busy = 4, .processors = 4});
  auto manual = runAutoTune(Context());
  ASSERT_TRUE(manual) << manual.error().message();
  EXPECT_TRUE(getSettings().tuned.contains(key));
  EXPECT_EQ(logCount("calmer start"), 1);
}

TEST_F(AutoTune, AChatWaitingMeanwhileStartsNoSecondServer) {
  startWith({{"replies", Json::array()}});
  EnginePace pace = enginePace();
  // Both kick times are 300 ms, well inside the two seconds watched below, so a chat that ignored
  // the tuning flag would have had time to start a server.
  pace.ensurePoll = std::chrono::milliseconds(5);
  pace.kickStopped = std::chrono::milliseconds(300);
  pace.kickError = std::chrono::milliseconds(300);
  setEnginePace(pace);
  const size_t before = pids(runner_).size();
  // The run has claimed the flag and the server is stopped: a chat waits for it.
  ASSERT_TRUE(claimTuning());
  chatEngine().Stop();
  std::thread waiter([] { (void)ensureBrain(Context()); });
  // Expected to run the full two seconds: the waiting chat must not begin a start while the flag
  // is held.
  EXPECT_FALSE(waitUntil([] { return brainStarting().load() != 0; }, std::chrono::seconds(2)));
  auto tuned = runClaimedAutoTune(Context());
  waiter.join();
  ASSERT_TRUE(tuned) << tuned.error().message();
  ASSERT_TRUE(waitUntil([] { return brainStarting().load() == 0; }));
  EXPECT_EQ(pids(runner_).size(), before + 3);  // two candidates and the final start
}

// Stopped mid-run (setup switching models, shutdown, Stop): the run stores nothing, leaves the key
// for the next automatic run and does not bring the server back.
TEST_F(AutoTune, AStoppedRunStoresNothingAndStartsNothing) {
  // The benchmark answers too late to finish: the run is inside its first candidate when stopped.
  startWith(Json{{"replies", Json::array({{{"match", {{"path", "/completion"}}},
                                           {"repeat", true},
                                           {"delay_ms", 60'000},
                                           {"json", {{"content", "x"}}}}})}});
  updateSettings([](Settings& s) { s.auto_tune = true; });
  const std::string key = tuneKey(*modelByID("mini"), testHardware());
  // Two rounds with the same key: had the interrupted run counted as tried, the second
  // maybeAutoTune would return false.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t before = pids(runner_).size();
    ASSERT_TRUE(maybeAutoTune(key));  // the second round: the key was left untried
    // One new process means that the first candidate has been launched, so the Stop lands inside
    // the run.
    ASSERT_TRUE(waitUntil([&] { return pids(runner_).size() == before + 1; }));
    chatEngine().Stop();
    ASSERT_TRUE(waitUntil([] { return !tuningActive(); }));
    EXPECT_EQ(logCount("[tune] interrupted"), round + 1);
    EXPECT_TRUE(getSettings().tuned.empty());
    EXPECT_EQ(chatEngine().pidForTest(), 0);
    EXPECT_NE(chatEngine().status(), "ready");
    EXPECT_EQ(pids(runner_).size(), before + 1);  // the candidate only, no final start
  }
  updateSettings([](Settings& s) { s.auto_tune = false; });
}

// A first run on a slow PC outlasts the gate's deadline: a chat waits it out, then gets the server
// the run starts.
TEST_F(AutoTune, AChatWaitsOutALongRun) {
  startWith({{"replies", Json::array()}});
  EnginePace pace = enginePace();
  pace.ensurePoll = std::chrono::milliseconds(5);
  pace.ensureDeadline = std::chrono::milliseconds(5000);  // longer than the final start
  setEnginePace(pace);
  ASSERT_TRUE(claimTuning());
  chatEngine().Stop();
  std::atomic<bool> done{false};
  // Written by the chat thread and read only after join, so it needs no lock; `done` is read while
  // the thread runs and is therefore atomic.
  std::optional<Result<void>> waited;
  std::thread chat([&] {
    waited = ensureBrain(Context());
    done = true;
  });
  // Six seconds outlast the 5000 ms deadline, so a chat still waiting shows that the deadline does
  // not run out while tuning holds the flag.
  EXPECT_FALSE(waitUntil([&] { return done.load(); }, std::chrono::seconds(6)));
  auto tuned = runClaimedAutoTune(Context());
  chat.join();
  ASSERT_TRUE(tuned) << tuned.error().message();
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(*waited) << waited->error().message();
}

}  // namespace
}  // namespace tavrin
