// The prompt-prefix cache and tuning against the real model server on the tiny model.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/engine/auto_tune.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/engine_args.h"
#include "runtime/engine/prompt_cache.h"
#include "runtime/runtime_hooks.h"
#include "tests/support/real_engine.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// The installed hook and the direct ensurePrefix call both take their tools from here, so the two
// sides describe the same toolset.
Json tools() {
  Json params = {{"type", "object"},
                 {"properties", {{"path", {{"type", "string"}, {"description", "A file path."}}}}},
                 {"required", {"path"}}};
  Json out = Json::array();
  for (const char* name : {"read_file", "list_dir", "write_file"}) {
    out.push_back({{"type", "function"},
                   {"function",
                    {{"name", name},
                     {"description", std::string("The ") + name + " tool of the workspace."},
                     {"parameters", params}}}});
  }
  return out;
}

// The twenty repeats make the prompt long, because renderPrefix refuses a prefix that is too
// short. The extra text goes last, so two prompts share their beginning and differ only in the
// tail.
std::string systemPrompt(const std::string& extra) {
  std::string s = "You are a helpful assistant that works on the user's files.";
  for (int i = 0; i < 20; ++i) s += " Check every step twice before you answer.";
  return s + extra;
}

class PrefixRealModel : public RealEngineTest {
 protected:
  void SetUp() override {
    RealEngineTest::SetUp();
    // The cache and tuning states belong to the process, not the fixture, so each test clears what
    // an earlier one left.
    resetPrefixCacheForTest();
    resetAutoTuneForTest();
    chatEngine().setHardwareForTest(testHardware());
    // The hook has to be in place before a test calls Start, because the first prefix build asks
    // it for the prompt.
    setSystem("");
  }
  void TearDown() override {
    // A tuning run starts and stops servers itself, so it has to end before the engine is stopped
    // for good.
    waitUntil([] { return !tuningActive(); }, 10min);
    chatEngine().Stop();
    // The build runs in the background; it must end before its hook and the cache state are taken
    // away.
    waitPrefixBuild(Context());
    setRuntimeHooks({});
    chatEngine().setHardwareForTest(std::nullopt);
    resetPrefixCacheForTest();
    RealEngineTest::TearDown();
  }
  void setSystem(const std::string& extra) {
    system_ = systemPrompt(extra);
    // The lambda holds its own copy of the prompt, so it doesn't depend on the fixture or on later
    // changes to system_.
    setRuntimeHooks({.prefixToolset = [s = system_](const ModelSpec*, bool) {
      return PrefixToolset{.system = s, .tools = tools()};
    }});
  }
  std::vector<std::string> prefixFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(slotDir(), ec)) {
      if (e.path().filename().string().starts_with("prefix-")) {
        out.push_back(e.path().filename().string());
      }
    }
    return out;
  }
  // The count covers the whole log of the test, so a second build is awaited with times = 2.
  bool logged(const std::string& line, int times = 1) {
    return waitUntil([&] { return logCount(line) >= times; }, 5min);
  }

  std::string system_;
};

TEST_F(PrefixRealModel, SavesRestoresAfterARestartAndReplacesTheFileForANewPrompt) {
  ASSERT_TRUE(chatEngine().Start(Context()));
  ASSERT_TRUE(logged("[engine] read and saved the prompt prefix")) << logText();
  auto first = prefixFiles();
  ASSERT_EQ(first.size(), 1u);

  chatEngine().Stop();
  resetPrefixCacheForTest();  // as a program start
  ASSERT_TRUE(chatEngine().Start(Context()));
  ASSERT_TRUE(logged("[engine] restored the saved prompt prefix")) << logText();

  setSystem("\n\n## The user's own instructions for you\nAnswer in haiku.");
  Chat chat;
  chat.id = "c1";
  ensurePrefix(Context(), chat, modelByID("mini"), system_, tools());
  ASSERT_TRUE(logged("[engine] read and saved the prompt prefix", 2)) << logText();
  // The log line alone doesn't show that the build has ended; the directory is listed only after
  // it has.
  waitPrefixBuild(Context());
  auto second = prefixFiles();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);
}

TEST_F(PrefixRealModel, TuningMeasuresStoresAndStartsTheWinner) {
  ASSERT_TRUE(chatEngine().Start(Context()));
  // Starts as a failure, so a run that never wrote its result can't pass the check below.
  Result<TuneResult> r = fail(ErrorCode::kUnavailable, "not run");
  std::thread run([&] { r = runAutoTune(Context()); });
  // The run holds the flag for the seconds its candidates take to load.
  EXPECT_TRUE(waitUntil([] { return tuningActive(); }));
  auto second = runAutoTune(Context());
  // Join comes before the first ASSERT: a failed ASSERT returns, and destroying a joinable
  // std::thread ends the program. It also makes reading r safe from a data race.
  run.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "tuning already running");
  ASSERT_TRUE(r) << r.error().message() << "\n" << logText();
  EXPECT_GE(r->trials.size(), 2u);
  EXPECT_EQ(logCount("[tune] winner"), 1);
  Settings s = getSettings();
  // The entry is filed under model and hardware, so the lookup uses the same test hardware that
  // SetUp installed.
  const Json& stored = s.tuned.at(tuneKey(*modelByID("mini"), testHardware()));
  EXPECT_GE(stored["trials"].size(), 2u);
  EXPECT_TRUE(std::regex_match(stored["at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
  EXPECT_EQ(chatEngine().snapshot()["profile"]["name"], stored["best"]["name"]);
}

}  // namespace
}  // namespace tavrin
