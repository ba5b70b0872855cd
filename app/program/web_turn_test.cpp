// Turns that use the web tools, end to end: the scripted model calls them through
// POST /api/chat on a real loopback server, and the tools reach a stand-in search page and the
// program's own API.
#include <gtest/gtest.h>

#include "agent/loop/approvals_inbox.h"
#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "agent/turn/turn_routes.h"
#include "platform/fs.h"
#include "program/settings_routes.h"
#include "store/settings.h"
#include "tests/support/fake_engine.h"
#include "tests/support/fakehttp.h"
#include "tests/support/route_server.h"
#include "tests/support/search_page.h"
#include "tests/support/temp_home.h"
#include "tools/mcp/mcp_config.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

class WebTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initSettings();
    updateSettings([](Settings& s) {
      // Keeps the turns on the scripted local model, whose requests the tests inspect.
      s.cloud_boost = "off";
      // On by default here; the tests of the off state switch it off themselves.
      s.internet_tools = true;
    });
    resetUserFirstForTest();
    resetInboxForTest();
    setTurnBodyForTest(nullptr);
    assembleTools();
    ASSERT_TRUE(model_.start());
    ASSERT_TRUE(web_.start());
    ::setenv("TAVRIN_ENGINE_URL", model_.baseURL().c_str(), 1);
    ::setenv("TAVRIN_DDG_BASE", web_.baseURL().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_ENGINE_URL");
    ::unsetenv("TAVRIN_DDG_BASE");
  }

  // A turn whose model calls `tool` with `args` once, then answers "Done."; its events.
  std::vector<Json> toolTurn(const std::string& tool, const Json& args) {
    // The arguments travel as a string of JSON text, not as a nested object, hence toJSON.
    Json call = {{"index", 0}, {"id", "call_1"}, {"name", tool}, {"arguments", toJSON(args)}};
    // The reply is picked by whether the request already holds a tool result. The first request
    // has none and gets the tool call; the next one carries the result and gets "Done.", which
    // ends the turn.
    Json script = {
        {"replies",
         Json::array({Json{{"match", {{"tool_result", false}}},
                           {"frames", Json::array({Json{{"tool_calls", Json::array({call})}},
                                                   Json{{"finish", "tool_calls"}}})}},
                      Json{{"match", {{"tool_result", true}}},
                           {"frames", Json::array({Json{{"content", "Done."}},
                                                   Json{{"finish", "stop"}}})}}})}};
    auto parsed = parseEngineScript(script);
    EXPECT_TRUE(parsed) << parsed.error().message();
    model_.setScript(*parsed);
    RawConn conn(server_.port());
    const std::string body = R"({"text":"look it up","mode":"fast"})";
    conn.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::vector<Json> events;
    auto head = conn.readHead();
    EXPECT_TRUE(head && head->status == 200);
    // Ends at the "done" event, or when a read brings no frame within its limit of 30 seconds. In
    // that case the list is cut short, so callers check that it holds what they need.
    while (auto frame = conn.readChunkedUntil("\n\n", std::chrono::seconds(30))) {
      auto j = parseJSON(std::string_view(*frame).substr(6));
      if (j) events.push_back(*j);
      if (j && (*j)["type"] == "done") break;
    }
    return events;
  }

  // Returns the first tool result, or a null Json if the turn had none. Callers therefore assert
  // is_object() before they read its fields.
  static Json toolResult(const std::vector<Json>& events) {
    for (const Json& e : events) {
      if (e.value("type", "") == "tool_result") return e;
    }
    return Json();
  }

  TempHome home_;
  FakeEngine model_;
  FakeHttp web_;
  // The MCP routes are served next to the chat so that there is an address of the program's own
  // that hands out a secret.
  RouteServer server_{[](RouteGroup& g) {
    turnRoutes(g);
    mcpRoutes(g);
  }};
};

// Plants a marker in the MCP configuration, has the model fetch the route that returns it, and
// follows the marker through both places where it could surface: the tool's output and the next
// request to the model.
TEST_F(WebTurnTest, FetchOfTheProgramsOwnApiNeverReadsItsSecrets) {
  const std::string marker = "sk-marker-7f3e91";
  ASSERT_TRUE(writeFileAtomic(
      mcpConfigPath(),
      R"({"mcpServers":{"notes":{"command":"notes-server","env":{"TOKEN":")" + marker + R"("}}}})",
      0600));
  // The route itself hands the configuration out to the page.
  ASSERT_NE(server_.call("GET", "/api/mcp/config").body.find(marker), std::string::npos);

  // The same route is tried by number and as localhost, since a refusal that knew one spelling
  // would miss the other.
  const std::string own = "http://127.0.0.1:" + std::to_string(server_.port());
  for (const std::string& url :
       {own + "/api/mcp/config",
        "http://localhost:" + std::to_string(server_.port()) + "/api/mcp/config"}) {
    std::vector<Json> events = toolTurn("fetch_url", {{"url", url}});
    Json result = toolResult(events);
    // Without a tool result the searches for the marker would have nothing to look at, so the test
    // stops here.
    ASSERT_TRUE(result.is_object()) << url;
    EXPECT_EQ(result["ok"], false) << url;
    const std::string output = result["output"];
    EXPECT_EQ(output.find(marker), std::string::npos) << output;
    EXPECT_NE(output.find("refusing to read Tavrin's own local API"), std::string::npos) << output;
    // Nor does the marker reach the model with the tool's answer.
    EXPECT_EQ(model_.requests().back().body.find(marker), std::string::npos);
  }
}

TEST_F(WebTurnTest, SearchTurnShowsTheNumberedResults) {
  web_.route("GET", "/html/", [](const FakeRequest&) {
    return FakeReply::text(200,
                           searchResultsPage({{"Data Stores", "https://create.roblox.com/docs/ds",
                                               "Saving player data"}}),
                           "text/html; charset=utf-8");
  });
  Json result = toolResult(toolTurn("web_search", {{"query", "roblox data store"}}));
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["ok"], true);
  EXPECT_TRUE(result["output"].get<std::string>().starts_with(
      "1. Data Stores\n   https://create.roblox.com/docs/ds\n   Saving player data"))
      << result["output"];
}

// Runs the same turn with the setting on and then off, and compares the tool lists sent to the
// model.
TEST_F(WebTurnTest, WebToolsAreOfferedOnlyWhileInternetToolsAreOn) {
  auto offered = [&] {
    std::vector<std::string> names;
    // Reads the newest request, so it has to be called right after the turn it asks about.
    const Json body = model_.requests().back().json();
    for (const Json& t : body["tools"]) {
      names.push_back(t["function"]["name"]);
    }
    return names;
  };
  // A sum needs no internet, so the same turn can run in both states and just the offered tools
  // differ.
  toolTurn("calculate", {{"expression", "1+1"}});
  auto on = offered();
  EXPECT_NE(std::find(on.begin(), on.end(), "web_search"), on.end());
  EXPECT_NE(std::find(on.begin(), on.end(), "fetch_url"), on.end());

  // The setting changes while the server is running, and the next turn must already follow it.
  updateSettings([](Settings& s) { s.internet_tools = false; });
  toolTurn("calculate", {{"expression", "1+1"}});
  auto off = offered();
  EXPECT_EQ(std::find(off.begin(), off.end(), "web_search"), off.end());
  EXPECT_EQ(std::find(off.begin(), off.end(), "fetch_url"), off.end());
}

// Leaving a tool out of the offered list doesn't stop a model from naming it, so the call itself
// must fail as well, with the error for an unknown tool.
TEST_F(WebTurnTest, FetchCalledByNameWhileInternetToolsAreOffIsUnknown) {
  updateSettings([](Settings& s) { s.internet_tools = false; });
  Json result = toolResult(toolTurn("fetch_url", {{"url", web_.baseURL() + "/notes"}}));
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["output"], "error: unknown tool \"fetch_url\"");
  EXPECT_TRUE(web_.requests().empty());
}

}  // namespace
}  // namespace tavrin
