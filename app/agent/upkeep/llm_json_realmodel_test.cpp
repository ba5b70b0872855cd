// A structured answer from the real llama-server with the tiny model.
#include <gtest/gtest.h>

#include "agent/upkeep/llm_json.h"
#include "runtime/engine/engine.h"
#include "tests/support/real_engine.h"

namespace tavrin {
namespace {

class RealLLMJSON : public RealEngineTest {
 protected:
  void SetUp() override {
    RealEngineTest::SetUp();
    chatEngine().setHardwareForTest(testHardware());
  }
  void TearDown() override {
    chatEngine().Stop();
    RealEngineTest::TearDown();
  }
};

TEST_F(RealLLMJSON, SchemaAnswerDecodes) {
  auto started = chatEngine().Start(Context());
  ASSERT_TRUE(started) << started.error().message() << "\n" << chatEngine().tail(20);
  // The summary schema; the random-weight model never closes a free text by itself, so the
  // test bounds the text's length, which the server's grammar then enforces.
  Json schema = {{"type", "object"},
                 {"required", {"summary"}},
                 {"properties", {{"summary", {{"type", "string"}, {"maxLength", 40}}}}}};
  Json out;
  auto r = llmJSON(Context(), "You keep the memory of a long conversation.",
                   "Conversation to fold in:\nUser: hi\n", schema, 700, out);
  ASSERT_TRUE(r) << r.error().message() << "\n" << chatEngine().tail(20);
  ASSERT_TRUE(out.contains("summary")) << toJSON(out);
  EXPECT_TRUE(out["summary"].is_string()) << toJSON(out);
}

}  // namespace
}  // namespace tavrin
