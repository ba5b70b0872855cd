// Whole turns against the scripted model server: a data directory of its own, the turn state of
// resetTurnStateForTest, and the server started and set as the engine (TAVRIN_ENGINE_URL).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "tests/support/fake_engine.h"
#include "tests/support/temp_home.h"
#include "tests/support/turn_fixture.h"

namespace tavrin {

class ScriptedTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetTurnStateForTest();
    ASSERT_TRUE(fake_.start());
    ::setenv("TAVRIN_ENGINE_URL", fake_.baseURL().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TAVRIN_ENGINE_URL"); }

  // Sets the server's replies from a script's JSON text (tests/support/fake_engine.h).
  void script(std::string_view json) {
    auto parsed = parseJSON(json);
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto s = parseEngineScript(*parsed);
    ASSERT_TRUE(s) << s.error().message();
    fake_.setScript(*s);
  }

  TempHome home_;
  FakeEngine fake_;
};

}  // namespace tavrin
