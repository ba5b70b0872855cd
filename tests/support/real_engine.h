// Fixture of the tests that start the real llama-server (scripts/llama-server) on the tiny model
// (scripts/tiny-model); TAVRIN_TEST_LLAMA_SERVER / TAVRIN_TEST_TINY_MODEL override the scripts.
// On top of EngineTest: that server and model, a 2048-token context and start timings for a slow
// machine. Tests only (label realmodel).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/support/background_process.h"
#include "tests/support/engine_fixtures.h"

namespace tavrin {

class RealEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    static const std::string server = fromEnvOrScript("TAVRIN_TEST_LLAMA_SERVER", "llama-server");
    static const std::string model = fromEnvOrScript("TAVRIN_TEST_TINY_MODEL", "tiny-model");
    ASSERT_FALSE(server.empty()) << "scripts/llama-server gave no binary";
    ASSERT_FALSE(model.empty()) << "scripts/tiny-model gave no model";
    ::setenv("TAVRIN_ENGINE_BIN", server.c_str(), 1);
    ::setenv("TAVRIN_MODEL_PATH", model.c_str(), 1);
    updateSettings([](Settings& s) { s.context_size = 2048; });
    EnginePace pace = enginePace();
    pace.healthPoll = std::chrono::milliseconds(700);
    pace.loadDeadline = std::chrono::minutes(5);
    setEnginePace(pace);
  }

 private:
  // The variable's value, else the last line the script prints. The fixture points HOME at its
  // temporary folder; the scripts keep their cache under the real one.
  static std::string fromEnvOrScript(const char* env, const std::string& script) {
    if (const char* v = std::getenv(env); v && *v) return v;
    return commandOutputLine(fmt::format("HOME='{}' '{}/scripts/{}' 2>/dev/null", kRealHome,
                                         TAVRIN_TEST_SOURCE_DIR, script));
  }
  // HOME as the test program started, read before any fixture changed it.
  static inline const std::string kRealHome = [] {
    const char* h = std::getenv("HOME");
    return std::string(h ? h : "");
  }();
};

}  // namespace tavrin
