// A chat turn whose scripted model calls build_website through POST /api/chat: the site is
// built in the workspace, the stream announces its index.html and the stored tool message names it.
#include <gtest/gtest.h>

#include "agent/loop/approvals_inbox.h"
#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "agent/turn/turn_routes.h"
#include "chat/store.h"
#include "sites/build_website.h"
#include "store/settings.h"
#include "store/workspace.h"
#include "tests/support/fake_engine.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/route_server.h"
#include "tests/support/temp_home.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

// Runs the turn route against a FakeEngine in place of the model server; TAVRIN_ENGINE_URL is what
// leads the turn to it.
class SiteTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initSettings();
    updateSettings([](Settings& s) {
      s.cloud_boost = "off";
      s.internet_tools = false;
    });
    // This state belongs to the process, so leftovers of earlier tests are cleared before a turn
    // runs.
    resetUserFirstForTest();
    resetInboxForTest();
    setTurnBodyForTest(nullptr);
    // The table holds just the site tools here. It is process-wide as well, which is why TearDown
    // assembles it again without them.
    assembleTools(ToolRows{.sites = siteTools()});
    ASSERT_TRUE(model_.start());
    ::setenv("TAVRIN_ENGINE_URL", model_.baseURL().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_ENGINE_URL");
    assembleTools();
  }

  TempHome home_;
  FakeEngine model_;
  RouteServer server_{[](RouteGroup& g) { turnRoutes(g); }};
};

TEST_F(SiteTurnTest, BuildWebsiteAnnouncesTheSite) {
  Json items = Json::array();
  for (int i = 1; i <= 3; i++) {
    items.push_back({{"title", "Loaf " + std::to_string(i)}, {"text", "Baked at dawn."}, {"price", "$8"}});
  }
  Json args = {{"theme", "pop"},
               {"brand", {{"name", "Moon Bakery"}}},
               {"hero", {{"headline", "Warm bread"}, {"subheadline", "Every morning."}}},
               {"sections", Json::array({Json{{"type", "products"}, {"title", "Shop"}, {"items", items}},
                                         Json{{"type", "about"}, {"title", "Us"}, {"text", "Since 1998."}},
                                         Json{{"type", "faq"}, {"items", Json::array({Json{{"title", "Open?"}, {"text", "Daily."}}})}},
                                         Json{{"type", "cta"}, {"title", "Order"}}})}};
  Json call = {{"index", 0}, {"id", "call_1"}, {"name", "build_website"}, {"arguments", toJSON(args)}};
  // Replies are chosen by what the request contains: without a tool result the model calls
  // build_website, and with one it gives its closing sentence. The turn must therefore run the
  // tool and send its result back to reach the end.
  Json script = {
      {"replies",
       Json::array({Json{{"match", {{"tool_result", false}}},
                         {"frames", Json::array({Json{{"tool_calls", Json::array({call})}},
                                                 Json{{"finish", "tool_calls"}}})}},
                    Json{{"match", {{"tool_result", true}}},
                         {"frames", Json::array({Json{{"content", "Your site is ready."}},
                                                 Json{{"finish", "stop"}}})}}})}};
  auto parsed = parseEngineScript(script);
  ASSERT_TRUE(parsed) << parsed.error().message();
  model_.setScript(*parsed);

  RawConn conn(server_.port());
  const std::string body = R"({"text":"make me a bakery site","mode":"fast"})";
  conn.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto head = conn.readHead();
  ASSERT_TRUE(head && head->status == 200);
  std::vector<Json> events;
  // Reads one event at a time and stops at "done", so the test does not depend on when the
  // connection closes.
  while (auto frame = conn.readChunkedUntil("\n\n", std::chrono::seconds(60))) {
    // Skips the six characters of "data: " to get at the JSON.
    auto j = parseJSON(std::string_view(*frame).substr(6));
    if (j) events.push_back(*j);
    if (j && (*j)["type"] == "done") break;
  }
  std::string chatId;
  Json file;
  for (const Json& e : events) {
    // The request named no chat, so the id of the one created for it is learned from the "turn"
    // event and used below to load the stored messages.
    if (e.value("type", "") == "turn") chatId = e.value("chat_id", "");
    if (e.value("type", "") == "file") file = e;
  }
  // The folder name comes from the brand: "Moon Bakery" becomes moon-bakery-site.
  const std::string index = projectsRoot() + "/moon-bakery-site/index.html";
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file["name"], "index.html");
  EXPECT_EQ(file["path"], index);
  EXPECT_EQ(file["project"], "moon-bakery-site");

  auto chat = loadChat(chatId);
  ASSERT_TRUE(chat) << chatId;
  bool named = false;
  for (const Message& m : chat->messages) {
    // Looks for the full path on a line of its own behind the paper-clip mark, so a mere mention
    // of index.html elsewhere in the tool's text would not pass.
    if (m.role == "tool") named = m.content.find("\n📎 " + index) != std::string::npos;
  }
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace tavrin
