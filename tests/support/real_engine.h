// Fixture of the tests that start the real llama-server (scripts/llama-server) on the tiny model
// (scripts/tiny-model); TAVRIN_TEST_LLAMA_SERVER / TAVRIN_TEST_TINY_MODEL override the scripts.
// On top of EngineTest: that server and model, a 2048-token context, one server thread and start
// timings for a slow machine. Tests only (label realmodel).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/support/engine_fixtures.h"

namespace tavrin {

class RealEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    static const std::string server = realModelFile("TAVRIN_TEST_LLAMA_SERVER", "llama-server");
    static const std::string model = realModelFile("TAVRIN_TEST_TINY_MODEL", "tiny-model");
    ASSERT_FALSE(server.empty()) << "scripts/llama-server gave no binary";
    ASSERT_FALSE(model.empty()) << "scripts/tiny-model gave no model";
    ::setenv("TAVRIN_ENGINE_BIN", server.c_str(), 1);
    ::setenv("TAVRIN_MODEL_PATH", model.c_str(), 1);
    // One thread for the tiny model, given through the environment the server inherits (its
    // default count; the command line still wins). Its threads meet at a spin barrier after every
    // step of the model: with one thread per core on a busy machine each step waits until every
    // thread has had a core, and the tiny model wrote 0.3 tokens a second beside the suite and a
    // CPU stress instead of some 300 with one thread.
    ::setenv("LLAMA_ARG_THREADS", "1", 1);
    updateSettings([](Settings& s) { s.context_size = 2048; });
    EnginePace pace = enginePace();
    pace.healthPoll = std::chrono::milliseconds(700);
    pace.loadDeadline = std::chrono::minutes(5);
    setEnginePace(pace);
  }
  void TearDown() override {
    ::unsetenv("LLAMA_ARG_THREADS");
    EngineTest::TearDown();
  }
};

}  // namespace tavrin
