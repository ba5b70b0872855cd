// The request forms the agent loop sends, each answered by the real llama-server with the tiny
// model: the thinking members of every mode, forced and refused tools, and the repeat retry's
// sampling.
#include <gtest/gtest.h>

#include "agent/loop/plan_tool.h"
#include "base/context.h"
#include "net/http_client.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/engine_key.h"
#include "tests/support/real_engine.h"

namespace tavrin {
namespace {

class RequestForms : public RealEngineTest {
 protected:
  void TearDown() override {
    chatEngine().Stop();
    RealEngineTest::TearDown();
  }
};

TEST_F(RequestForms, TheServerAcceptsEveryFormTheLoopSends) {
  auto started = chatEngine().Start(Context());
  ASSERT_TRUE(started) << started.error().message() << "\n" << chatEngine().tail(20);
  const std::string base = chatEngine().baseURL();
  ASSERT_FALSE(base.empty());

  const ToolDef plan = planTools().front();
  const Json tools = Json::array(
      {Json{{"type", "function"},
            {"function",
             {{"name", plan.name}, {"description", plan.desc}, {"parameters", plan.params}}}}});
  struct Form {
    const char* name;
    Json members;
  };
  const Form forms[] = {
      {"fast", {{"reasoning_effort", "none"}}},
      {"think with effort", {{"reasoning_effort", "medium"}}},
      {"deep with effort", {{"reasoning_effort", "xhigh"}}},
      {"thinking budget", {{"thinking_budget_tokens", 200}}},
      {"tools required", {{"tools", tools}, {"tool_choice", "required"}}},
      {"tools refused", {{"tools", tools}, {"tool_choice", "none"}}},
      {"repeat retry", {{"presence_penalty", 1.5}, {"temperature", 1.0}}},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    Json body = {{"model", "tavrin"},
                 {"messages", Json::array({{{"role", "user"}, {"content", "Say hello."}}})},
                 {"stream", true},
                 {"stream_options", {{"include_usage", true}}},
                 {"cache_prompt", true},
                 {"return_progress", true},
                 {"max_tokens", 8}};
    for (const auto& [k, v] : f.members.items()) body[k] = v;
    HttpRequest req{.method = "POST",
                    .url = base + "/v1/chat/completions",
                    .headers = {{"Content-Type", "application/json"}},
                    .body = toJSON(body),
                    .timeout = std::chrono::minutes(2)};
    addEngineKey(req);
    auto res = httpClient().send(Context(), req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_NE(res->body.find("data: "), std::string::npos) << res->body;
    // The random-weight model may write what the server's output parser rejects (an error
    // chunk inside the stream); the request itself must never be refused.
    EXPECT_EQ(res->body.find("\"code\":400"), std::string::npos) << res->body;
  }
}

}  // namespace
}  // namespace tavrin
