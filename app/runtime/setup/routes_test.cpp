/*
 * Drives the state, setup, model and usage routes from outside and compares status codes, bodies
 * and side effects on settings, model files and the engine. Much of what the routes touch is
 * shared by the whole process: the settings, the probed hardware, the tuning flag, the setup job,
 * the engine and the runtime hooks. Tests therefore put back what they change and wait for the
 * jobs they start. To see a route refuse, they bring about the busy state directly, by claiming
 * the tuning flag or by holding a setup job at one of its stages.
 */
#include "runtime/setup/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/sysinfo.h"
#include "runtime/catalog/catalog.h"
#include "runtime/engine/auto_tune.h"
#include "runtime/engine/engine.h"
#include "runtime/hardware/hardware.h"
#include "runtime/runtime_hooks.h"
#include "runtime/setup/setup.h"
#include "runtime/setup/state_snapshot.h"
#include "runtime/setup/usage.h"
#include "store/data_dir.h"
#include "store/settings.h"
#include "tests/support/route_server.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Each folder in here serves as the system root for the hardware probe, so the expected CPU names
// do not depend on the machine running the tests.
const fs::path kHardwareData =
    fs::path(TAVRIN_TEST_SOURCE_DIR) / "app" / "runtime" / "hardware" / "testdata";

// The state, setup and model routes over a real loopback connection, on a fixture PC.
class RuntimeRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initSettings();
    setSystemRootForTest((kHardwareData / "amd_desktop").string());
    // The forced probe has to follow the change of root; without it the hardware found earlier
    // would stay in use.
    detectHardware(true);
    // The cloud account's routes are not registered, so nothing here calls them.
    server_.emplace([](RouteGroup& g) {
      stateRoutes(g);
      setupRoutes(g);
      modelRoutes(g);
      usageRoutes(g);
    });
  }
  void TearDown() override {
    // A setup job still running would go on working in the temporary home while that is being
    // removed.
    ASSERT_TRUE(waitUntil([] { return !setupJobActive(); }));
    server_.reset();
    setSystemRootForTest("");
    // Replaces the fixture PC's hardware, which would otherwise be kept for later tests in this
    // process.
    detectHardware(true);
  }

  RawResponse call(const std::string& method, const std::string& target,
                   const std::string& body = "") {
    return server_->call(method, target, body);
  }
  Json state(const std::string& query = "") {
    auto r = call("GET", "/api/state" + query);
    EXPECT_EQ(r.status, 200);
    // An answer that is not JSON becomes a null value, so the test's own checks report it.
    return parseJSON(r.body).value_or(Json());
  }

  // Declared before the server, and so destroyed after it: the home outlasts the server even when
  // TearDown stops early at its assertion.
  TempHome home_;
  std::optional<RouteServer> server_;
};

TEST_F(RuntimeRoutesTest, StateHasEveryMemberAndMasksSecrets) {
  updateSettings([](Settings& s) {
    s.cloud_token = "secret-token";
    s.netlify_token = "nf";
    s.cloud_keys = {{"groq", "gk"}, {"mistral", ""}};
  });
  Json st = state();
  // The object yields its keys in alphabetical order, so a new member of the state belongs at its
  // sorted place in the list below.
  std::vector<std::string> keys;
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "adapters",     "brain_upgrade", "catalog",   "cloud",  "cloud_providers",
                      "data_dir",     "downloaded",    "editions",  "engine", "fits",
                      "generation",   "hardware",      "knowledge", "mcp",    "os",
                      "recommended",  "settings",      "setup",     "tune",   "tuning",
                      "turns",        "variant_auto",  "version"}));
  // The secrets are masked in different ways: cloud_token is emptied, a stored netlify_token reads
  // "saved", and cloud_keys lists only providers that have a key, so "mistral" with its empty key
  // drops out.
  EXPECT_EQ(st["settings"]["cloud_token"], "");
  EXPECT_EQ(st["settings"]["netlify_token"], "saved");
  EXPECT_EQ(toJSON(st["settings"]["cloud_keys"]), R"({"groq":"saved"})");
  for (const char* list : {"adapters", "downloaded", "mcp", "turns"}) {
    EXPECT_TRUE(st[list].is_array()) << list;
  }
  EXPECT_TRUE(st["tune"].is_null());  // no model chosen yet
  EXPECT_EQ(st["os"], "linux");
  EXPECT_EQ(st["version"], "8.4.4");
  EXPECT_EQ(st["generation"], "2.5");
  // There is one entry in "fits" for each of the eight catalog models; a change to the catalog's
  // size changes both numbers.
  EXPECT_EQ(st["catalog"].size(), 8u);
  EXPECT_EQ(st["fits"].size(), 8u);
  EXPECT_EQ(st["data_dir"], home_.dir());
  EXPECT_EQ(st["hardware"]["cpu"], "AMD Ryzen 7 7700X 8-Core Processor");
  EXPECT_EQ(getSettings().cloud_token, "secret-token");  // the stored record is untouched
}

// While settings changes are not saved, the state says why; the page shows it.
TEST_F(RuntimeRoutesTest, StateWarnsWhileSettingsAreNotSaved) {
  EXPECT_FALSE(state().contains("settings_warning"));
  const std::string real = home_.root().string() + "/dotfiles-settings.json";
  std::ofstream(real) << R"({"gen25":true,"setup_done":true})";
  // The old file has to go first, because create_symlink fails when the path already exists.
  fs::remove(settingsPath());
  fs::create_symlink(real, settingsPath());
  loadSettings();
  EXPECT_EQ(state()["settings_warning"],
            "settings.json is a symbolic link; Tavrin does not write through links");
  // Back on a regular file the warning must vanish, which shows that it follows the latest load
  // and does not stick.
  fs::remove(settingsPath());
  initSettings();
  loadSettings();
  EXPECT_FALSE(state().contains("settings_warning"));
}

TEST_F(RuntimeRoutesTest, StateShowsTheStoredTuneAndTheForcedVariant) {
  const Hardware hw = detectHardware(false);
  // The key is made from both the model and the hardware, so it must use the same probe result as
  // the snapshot. The entry "other" checks that only the record under this key is shown.
  const std::string key = tuneKey(*modelByID("core"), hw);
  updateSettings([&](Settings& s) {
    s.model_id = "core";
    s.engine_variant = "vulkan";
    s.tuned[key] = parseJSON(R"({"best":{"name":"Fast"},"gen_tps":9})").value();
    s.tuned["other"] = Json::object();
  });
  writeText(home_.path("adapters/style.gguf"), "x");
  Json st = state();
  EXPECT_EQ(toJSON(st["tune"]), R"({"best":{"name":"Fast"},"gen_tps":9})");
  EXPECT_EQ(st["variant_auto"], "vulkan");
  EXPECT_EQ(toJSON(st["adapters"]), R"(["style.gguf"])");
}

// A page opened while a chat answers learns it from the state.
TEST_F(RuntimeRoutesTest, StateListsTheRunningTurnsOfItsSource) {
  const Json running = Json::array({Json{{"chat_id", "c1"}, {"turn_id", "t1"}}});
  // The hook refers to a local variable, so the record is reset before the checks; the last check
  // then shows that an empty hook gives an empty array, not null.
  setRuntimeHooks({.runningTurns = [&] { return running; }});
  Json st = state();
  setRuntimeHooks({});
  EXPECT_EQ(st["turns"], running);
  EXPECT_EQ(state()["turns"], Json::array());
}

TEST_F(RuntimeRoutesTest, TuneAnswersConflictWhileARunHoldsTheFlag) {
  // The test holds the flag itself in place of a running tune, so the 409 does not depend on
  // timing.
  ASSERT_TRUE(claimTuning());
  auto busy = call("POST", "/api/engine/tune");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(parseJSON(busy.body).value_or(Json()), Json({{"error", "already tuning"}}));
  EXPECT_FALSE(runClaimedAutoTune(Context()));  // no model chosen: the flag is let go
  EXPECT_FALSE(tuningActive());
  // With the flag free the route answers 200 even though no model is chosen, since the answer only
  // says that a run was started. The wait lets that run release the flag before the next test.
  EXPECT_EQ(call("POST", "/api/engine/tune").status, 200);
  EXPECT_TRUE(waitUntil([] { return !tuningActive(); }));
}

// "true" is not "1", so the first request still shows the old CPU although the root has changed.
// The last one, without a query, shows that the new result is kept.
TEST_F(RuntimeRoutesTest, RefreshOneProbesAgain) {
  setSystemRootForTest((kHardwareData / "intel_hybrid").string());
  EXPECT_EQ(state("?refresh=true")["hardware"]["cpu"], "AMD Ryzen 7 7700X 8-Core Processor");
  EXPECT_EQ(state("?refresh=1")["hardware"]["cpu"], "13th Gen Intel(R) Core(TM) i7-13700H");
  EXPECT_EQ(state()["hardware"]["cpu"], "13th Gen Intel(R) Core(TM) i7-13700H");
}

TEST_F(RuntimeRoutesTest, ModelRoutesRefuseUnknownAndActiveModels) {
  updateSettings([](Settings& s) { s.model_id = "mini"; });
  // This file must survive the refused deletions, which the last check confirms. Deleting "lite"
  // answers "ok" although the test stored no file for it.
  writeText(home_.path("models/Qwen3.5-2B-UD-Q4_K_XL.gguf"), "m");
  struct Case {
    std::string target, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"/api/model", R"({"model_id":"x"})", 400, R"({"error":"unknown model"})"},
      {"/api/model", "not json", 400, R"({"error":"unknown model"})"},
      {"/api/model/delete", R"({"model_id":"mini"})", 400,
       R"({"error":"can't delete the active brain"})"},
      {"/api/model/delete", R"({"Model_Id":"x"})", 400,
       R"({"error":"can't delete the active brain"})"},
      {"/api/model/delete", R"({"model_id":"lite"})", 200, R"({"ok":true})"},
      {"/api/setup/cancel", "", 200, R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto r = call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    // The routes end their JSON with a line feed, which the table leaves out.
    EXPECT_EQ(r.body, c.answer + "\n");
  }
  EXPECT_TRUE(fs::exists(home_.path("models/Qwen3.5-2B-UD-Q4_K_XL.gguf")));
}

// A model chosen while setup runs would start nothing: the answer says so instead of "ok".
TEST_F(RuntimeRoutesTest, ChoosingAModelWhileSetupRunsIsAConflict) {
  // Atomic because the hook reads it on the job's thread while the test sets it from its own.
  std::atomic<bool> release{false};
  setSetupStageHookForTest([&](std::string_view stage) {
    if (stage != "engine") return;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    throw std::runtime_error("stopped by the test");  // ends the job before it installs anything
  });
  SetupRequest req;
  req.model_id = "mini";
  startSetup(req);
  ASSERT_TRUE(waitUntil([] { return setupJobActive(); }));
  // Compared after the request to show that the refused choice of "spark" wrote nothing.
  const std::string before = readText(home_.path("settings.json"));
  auto r = call("POST", "/api/model", R"({"model_id":"spark"})");
  // Set before the checks, so the job can end whatever they find.
  release = true;
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"setup is already running\"}\n");
  EXPECT_EQ(readText(home_.path("settings.json")), before);
  // The hook refers to `release`, so the job must be over before the hook is removed and the
  // variable goes out of scope.
  ASSERT_TRUE(waitUntil([] { return !setupJobActive(); }));
  setSetupStageHookForTest(nullptr);
}

// The first four bodies give no catalog id; "../max" is refused by the look-up, before any file is
// looked for. "max" is in the catalog but not on disk, so it gets the 409 with need_download.
TEST_F(RuntimeRoutesTest, SwitchRefusesUnknownAndMissingBrainsAndChangesNothing) {
  updateSettings([](Settings& s) {
    s.setup_done = true;
    s.model_id = "mini";
  });
  const std::string before = readText(home_.path("settings.json"));
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"", 400, R"({"error":"unknown brain"})"},
      {"[]", 400, R"({"error":"unknown brain"})"},
      {R"({"model_id":42})", 400, R"({"error":"unknown brain"})"},
      {R"({"model_id":"../max"})", 400, R"({"error":"unknown brain"})"},
      {R"({"model_id":"max"})", 409, R"({"error":"not downloaded","need_download":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call("POST", "/api/model/switch", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer + "\n");
  }
  EXPECT_EQ(readText(home_.path("settings.json")), before);
}

TEST_F(RuntimeRoutesTest, SwitchStoresTheBrainAndStartsTheEngine) {
  ::setenv("TAVRIN_ENGINE_URL", "http://127.0.0.1:9", 1);
  updateSettings([](Settings& s) {
    s.setup_done = true;
    s.model_id = "mini";
  });
  const ModelSpec* spark = modelByID("spark");
  ASSERT_NE(spark, nullptr);
  writeText(home_.path("models/" + spark->file), "");
  // Gives the empty file the size the catalog states without writing its contents, so the route
  // takes the model as downloaded instead of answering 409.
  fs::resize_file(home_.path("models/" + spark->file), static_cast<uintmax_t>(spark->size));
  // Stopped first, so that "ready" below can only come from the start this request sets off.
  chatEngine().Stop();
  auto r = call("POST", "/api/model/switch", R"({"model_id":"spark"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // Can be checked at once, because the route saves before it answers; the engine starts in its
  // own thread and has to be waited for.
  EXPECT_EQ(getSettings().model_id, "spark");
  EXPECT_TRUE(waitUntil([] { return chatEngine().status() == "ready"; }));
  chatEngine().Stop();
  ::unsetenv("TAVRIN_ENGINE_URL");
}

TEST_F(RuntimeRoutesTest, UsageAnswersTheReport) {
  // Clears usage left by other tests in the process; the report must list 14 days even when
  // nothing was counted.
  resetUsageForTest();
  auto r = call("GET", "/api/usage");
  EXPECT_EQ(r.status, 200);
  auto report = parseJSON(r.body);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["days"].size(), 14u);
  EXPECT_TRUE((*report)["by_model"].is_array());
  EXPECT_EQ((*report)["engine"]["status"], chatEngine().status());
}

// Checks only the status and the type, since the text depends on what the engine has printed so
// far.
TEST_F(RuntimeRoutesTest, LogsAreThePlainServerOutput) {
  auto r = call("GET", "/api/logs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tavrin
