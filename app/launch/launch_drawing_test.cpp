// launch_business through the chat with the real drawing tools: the fake image server draws the
// designs, the mockups are rendered here, and the brand, site and plan point at those files.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_hooks.h"
#include "agent/request/owner_text.h"
#include "agent/request/user_first.h"
#include "agent/turn.h"
#include "agent/turn/turn_routes.h"
#include "chat/store.h"
#include "launch/brand.h"
#include "launch/growth.h"
#include "launch/launch.h"
#include "missions/mission.h"
#include "store/workspace.h"
#include "tests/support/brand_plan.h"
#include "tests/support/chat_post.h"
#include "tests/support/draw_fixture.h"
#include "tests/support/fake_engine.h"
#include "tests/support/route_server.h"
#include "tests/support/turn_fixture.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

bool isPNG(const std::string& path) { return readText(path).starts_with("\x89PNG\r\n\x1a\n"); }

class LaunchDrawing : public DrawTest {
 protected:
  void SetUp() override {
    DrawTest::SetUp();
    resetTurnStateForTest();
    resetMissionStoreForTest();
    setAgentHooks({.ownerText = [](std::string) {}});
    assembleTools(ToolRows{.launch = launchTools()});
    ASSERT_TRUE(model_.start());
    ::setenv("TAVRIN_ENGINE_URL", model_.baseURL().c_str(), 1);
  }
  void TearDown() override {
    setAgentHooks({});
    assembleTools();
    DrawTest::TearDown();
  }
  FakeEngine model_;
  RouteServer server_{[](RouteGroup& g) { turnRoutes(g); }};
};

TEST_F(LaunchDrawing, ThroughTheChatTheImageServerDrawsEveryProduct) {
  outside({.stepTime = std::chrono::milliseconds(0)});
  useTier("flash");
  Json call = {{"index", 0},
               {"id", "call_1"},
               {"name", "launch_business"},
               {"arguments", toJSON(Json{{"idea", "running tees"}})}};
  auto parsed = parseEngineScript(
      Json{{"replies",
            Json::array({brandPlanReply(brandPlanJSON("Night Runner Club"), true),
                         Json{{"match", {{"tool_result", false}}},
                              {"frames", Json::array({Json{{"tool_calls", Json::array({call})}},
                                                      Json{{"finish", "tool_calls"}}})}},
                         Json{{"match", {{"tool_result", true}}},
                              {"frames", Json::array({Json{{"content", "Launched."}},
                                                      Json{{"finish", "stop"}}})}}})}});
  ASSERT_TRUE(parsed) << parsed.error().message();
  model_.setScript(*parsed);

  const std::string chatID = postChatTurn(server_.port(), "start a running tee brand");
  auto chat = loadChat(chatID);
  ASSERT_TRUE(chat) << chatID;
  std::string reply;
  for (const Message& m : chat->messages) {
    if (m.role == "tool") reply = m.content;
  }
  const std::string dir = projectsRoot() + "/night-runner-club";
  std::vector<std::string> attached;
  for (const std::string& line : linesOf(reply)) {
    if (line.starts_with("📎 ")) attached.push_back(line.substr(std::string("📎 ").size()));
  }
  ASSERT_EQ(attached.size(), 4u) << reply;
  EXPECT_EQ(attached[0], dir + "/index.html");

  // Three designs drawn with a transparent background, one request each.
  std::vector<Json> bodies = draws();
  ASSERT_EQ(bodies.size(), 3u);
  auto brand = readBrand(dir);
  ASSERT_TRUE(brand);
  ASSERT_EQ(brand->products.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const BrandProduct& p = brand->products[i];
    EXPECT_TRUE(p.image.starts_with("images/") && p.image.ends_with(".png")) << p.image;
    EXPECT_EQ(attached[i + 1], dir + "/" + p.image);
    EXPECT_TRUE(isPNG(dir + "/" + p.image)) << p.image;
    EXPECT_EQ(p.design_v, 2);
  }
  BrandLoad load = loadBrand(dir);
  ASSERT_FALSE(load.error) << load.error->message();
  EXPECT_EQ(load.site.hero.image, brand->products[0].image);
  const std::string page = readText(dir + "/index.html");
  for (const BrandProduct& p : brand->products) EXPECT_NE(page.find(p.image), std::string::npos);
  EXPECT_NE(readText(dir + "/BRAND.md").find("  - Image: " + attached[1]), std::string::npos);
  ASSERT_EQ(listMissions().size(), 1u);
  EXPECT_EQ(listMissions()[0].tasks.size(), 5u);

  // A product added later is drawn the same way and joins the store's section.
  Json cap = {{"name", "Night Cap"},
              {"description", "Warm."},
              {"price", "$25"},
              {"design_prompt", "a moon"},
              {"unit_cost", "$7"}};
  parsed = parseEngineScript(Json{
      {"replies",
       Json::array({Json{
           {"match", {{"body_contains", "Invent"}}},
           {"frames", Json::array({Json{{"content", toJSON(Json{{"products", {cap}}})}}})}}})}});
  ASSERT_TRUE(parsed) << parsed.error().message();
  model_.setScript(*parsed);
  ToolOutcome grown = runGrowCatalog(Context::background(),
                                     Args(Json{{"project", "night-runner-club"}, {"count", 1}}));
  ASSERT_TRUE(grown.ok) << grown.text;
  EXPECT_TRUE(grown.text.starts_with("Catalog now has 4 products (new: Night Cap $25). Rendered 1 "
                                     "new design(s)."))
      << grown.text;
  EXPECT_EQ(draws().size(), 4u);
  brand = readBrand(dir);
  ASSERT_TRUE(brand);
  ASSERT_EQ(brand->products.size(), 4u);
  const BrandProduct& added = brand->products[3];
  EXPECT_EQ(added.design_v, 2);
  EXPECT_TRUE(isPNG(dir + "/" + added.image)) << added.image;
  EXPECT_NE(readText(dir + "/index.html").find(added.image), std::string::npos);
}

}  // namespace
}  // namespace tavrin
