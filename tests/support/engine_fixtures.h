// Test fixture for the engine and the brain gate: a temporary data directory with settings for the
// "mini" model, a stand-in model file, the scripted fake model server (build/tests/fake_engine) as
// the server binary, short timings, a fixed hardware record, a calm PC for automatic tuning
// (whatever else the machine runs) and the program log in a file. Tests only; included from
// app/runtime tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/engine_pace.h"
#include "runtime/engine/machine_load.h"
#include "runtime/engine/profiles.h"
#include "store/settings.h"
#include "tests/support/background_process.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {

// The user's HOME as the test program started: the fixtures point HOME at a temporary folder, and
// the scripts keep their cache under the real one.
inline const std::string kRealHome = [] {
  const char* h = std::getenv("HOME");
  return std::string(h ? h : "");
}();

// The real model server or tiny model for the realmodel tests: the environment variable `env`
// when set, else what scripts/<script> prints; empty when neither gives one.
inline std::string realModelFile(const char* env, const std::string& script) {
  if (const char* v = std::getenv(env); v && *v) return v;
  return commandOutputLine(fmt::format("HOME='{}' '{}/scripts/{}' 2>/dev/null", kRealHome,
                                       TAVRIN_TEST_SOURCE_DIR, script));
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kEnv) ::unsetenv(v);
    initSettings();
    updateSettings([](Settings& s) {
      s.setup_done = true;
      s.model_id = "mini";
      s.vision = false;
      s.auto_tune = false;
    });
    modelFile_ = home_.path("stand-in.gguf");
    writeText(modelFile_, "GGUF");
    ::setenv("TAVRIN_MODEL_PATH", modelFile_.c_str(), 1);
    ::setenv("TAVRIN_ENGINE_BIN", fakeEngine().c_str(), 1);
    // Installs must never reach the network.
    ::setenv("TAVRIN_GITHUB_API_BASE", "http://127.0.0.1:9", 1);
    ::setenv("TAVRIN_GITHUB_DL_BASE", "http://127.0.0.1:9", 1);
    setCompactCacheOff(false);
    EnginePace pace;
    pace.healthPoll = std::chrono::milliseconds(50);
    pace.healthRequestLimit = std::chrono::milliseconds(2000);
    pace.loadDeadline = std::chrono::milliseconds(30'000);
    pace.fatalGrace = std::chrono::milliseconds(100);
    pace.propsRequestLimit = std::chrono::milliseconds(5000);
    pace.stopWait = std::chrono::milliseconds(5000);
    setEnginePace(pace);
    setMachineLoadForTest(MachineLoad{.busy = 0, .processors = 4});
    logFile_ = home_.path("tavrin-test.log");
    setLogFile(logFile_);
  }
  void TearDown() override {
    setLogFile("");
    for (const char* v : kEnv) ::unsetenv(v);
    setEnginePaceForTest(EnginePace());
    setMachineLoadForTest(std::nullopt);
    setCompactCacheOff(false);
  }

  void setEnginePace(const EnginePace& p) { setEnginePaceForTest(p); }

  static Hardware testHardware() {
    Hardware hw;
    hw.os = "linux/amd64";
    hw.cpu = "Test CPU";
    hw.cores = 4;
    hw.phys_cores = 4;
    hw.p_cores = 4;
    hw.ram_total_mb = 32768;
    hw.ram_free_mb = 16384;
    return hw;
  }

  static std::string fakeEngine() {
    return std::string(TAVRIN_TEST_BUILD_DIR) + "/tests/fake_engine";
  }

  // The fake server's own flags for every start (TAVRIN_FAKE_ENGINE_ARGS).
  static void fakeArgs(const std::string& jsonList) {
    ::setenv("TAVRIN_FAKE_ENGINE_ARGS", jsonList.c_str(), 1);
  }

  // An executable shell script in the data directory; `body` runs under /bin/sh. Its pid is
  // appended to <name>.pids before the body runs (exec keeps it for the fake server); "--help"
  // runs (the profile flags read the help text) answer like the fake and are not counted.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = home_.path(name);
    writeText(path, "#!/bin/sh\nif [ \"$1\" = --help ]; then exec '" + fakeEngine() +
                        "' --help; fi\necho $$ >> '" + path + ".pids'\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  std::vector<int> pids(const std::string& scriptPath) {
    std::vector<int> out;
    std::istringstream in(readText(scriptPath + ".pids"));
    for (int p; in >> p;) out.push_back(p);
    return out;
  }
  static bool alive(int pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }
  // Kills the process at once, as a crash would end it.
  static void killNow(int pid) { ::kill(pid, SIGKILL); }

  // A marker that makes `exe` the installed build of `variant`.
  void marker(const std::string& variant, const std::string& exe,
              const std::string& tag = "b5000") {
    writeText(home_.path("engine/" + variant + "/tavrin-engine.json"),
              "{\"variant\":\"" + variant + "\",\"tag\":\"" + tag + "\",\"exe\":\"" + exe + "\"}");
  }

  // Lines of the program log containing `needle`.
  int logCount(const std::string& needle) {
    std::istringstream in(readText(logFile_));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
  }
  std::string logText() { return readText(logFile_); }

  static constexpr const char* kEnv[] = {"TAVRIN_ENGINE_URL",       "TAVRIN_ENGINE_BIN",
                                         "TAVRIN_MODEL_PATH",       "TAVRIN_MMPROJ_PATH",
                                         "TAVRIN_FAKE_ENGINE_ARGS", "TAVRIN_GITHUB_API_BASE",
                                         "TAVRIN_GITHUB_DL_BASE"};

  TempHome home_;
  std::string modelFile_;
  std::string logFile_;
};

}  // namespace tavrin
