// The internet switch holds for calls by name: while internet_tools is off, a model that names a
// "net" row it was never offered gets "unknown tool", and no request leaves the program. The rows
// are pointed at a local stand-in server so that any request they made would be seen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "agent/loop/approvals_inbox.h"
#include "agent/loop/execute_tool.h"
#include "agent/request/adaptive.h"
#include "agent/request/user_first.h"
#include "agent/turn.h"
#include "net/http_client.h"
#include "net/service_url.h"
#include "store/settings.h"
#include "tests/support/fakehttp.h"
#include "tests/support/tool_fixtures.h"
#include "tests/support/workspace_fixture.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

class InternetSwitchTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    resetUserFirstForTest();
    resetInboxForTest();
    web_.setFallback([](const FakeRequest&) {
      return FakeReply::text(200, "<html><body><p>Stand-in page</p></body></html>",
                             "text/html; charset=utf-8");
    });
    ASSERT_TRUE(web_.start());
    ::setenv("TAVRIN_DDG_BASE", web_.baseURL().c_str(), 1);
    ::setenv("TAVRIN_NETLIFY_BASE", web_.baseURL().c_str(), 1);

    // The real web rows, and a publishing row that reaches its service as publish_site would.
    ToolRows rows = allContributedRows();
    for (ToolDef& t : rows.growth) {
      if (t.name != "publish_site") continue;
      t.run = [](const Context& ctx, const Args&) {
        auto r = httpClient().send(ctx, {.url = serviceBase("NETLIFY") + "/api/v1/sites"});
        return ToolOutcome{r ? "published" : "error: " + r.error().message(), r.has_value(), {}};
      };
    }
    assembleTools(std::move(rows));
    chat_.id = "c1";
    chat_.messages.push_back(Message{.id = "u1", .role = "user", .content = "go"});
    turn_ = std::make_shared<Turn>(withCancel(Context()), TurnOptions{.chatID = "c1"});
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_DDG_BASE");
    ::unsetenv("TAVRIN_NETLIFY_BASE");
    assembleTools();
  }

  // Each net row called by name, as a model would; the replies by tool.
  std::vector<std::pair<std::string, ToolResult>> callEveryNetRow() {
    const Json args = {{"query", "weather today"},
                       {"url", web_.baseURL() + "/page"},
                       {"project", "shop"}};
    std::vector<std::pair<std::string, ToolResult>> out;
    for (const ToolDef& t : builtinTools()) {
      if (t.risk != "net") continue;
      const std::string id = "call_" + std::to_string(out.size());
      out.emplace_back(t.name, executeTool(*turn_, chat_, id, t.name, toJSON(args), {}));
    }
    return out;
  }

  FakeHttp web_;
  Chat chat_;
  std::shared_ptr<Turn> turn_;
};

TEST_F(InternetSwitchTest, NetRowsCalledByNameAnswerUnknownWhileOff) {
  updateSettings([](Settings& s) { s.internet_tools = false; });
  auto results = callEveryNetRow();
  ASSERT_EQ(results.size(), 3u);  // web_search, fetch_url, publish_site
  for (const auto& [name, r] : results) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "error: unknown tool \"" + name + "\"");
  }
  EXPECT_EQ(autoResearch(turn_->ctx, "what is the latest news today"), "");
  EXPECT_TRUE(web_.requests().empty()) << web_.requests().front().path;
  // Rows of other risks still run by name.
  EXPECT_TRUE(executeTool(*turn_, chat_, "c9", "calculate", R"({"expression":"2+2"})", {}).ok);
}

// The same calls with the switch on reach the stand-in: the test above would see a leak.
TEST_F(InternetSwitchTest, NetRowsReachTheStandInWhileOn) {
  updateSettings([](Settings& s) { s.internet_tools = true; });
  for (const auto& [name, r] : callEveryNetRow()) {
    SCOPED_TRACE(name);
    EXPECT_NE(r.text, "error: unknown tool \"" + name + "\"");
  }
  EXPECT_EQ(web_.requests().size(), 3u);
}

}  // namespace
}  // namespace tavrin
