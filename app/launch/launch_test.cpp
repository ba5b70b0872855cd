// launch_business end to end: the scripted model plans the brand (and, through POST /api/chat,
// calls the tool), stub drawing tools make the pictures, and the project, mission and history
// are read back from disk.
#include "launch/launch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent/agent_hooks.h"
#include "agent/request/owner_text.h"
#include "agent/request/user_first.h"
#include "agent/turn.h"
#include "agent/turn/turn_routes.h"
#include "chat/store.h"
#include "launch/brand.h"
#include "launch/image_seam.h"
#include "missions/books/history.h"
#include "missions/mission.h"
#include "runtime/image_swap.h"
#include "tests/support/brand_plan.h"
#include "tests/support/chat_post.h"
#include "tests/support/fake_engine.h"
#include "tests/support/route_server.h"
#include "tests/support/turn_fixture.h"
#include "tests/support/workspace_fixture.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class Launch : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    resetTurnStateForTest();
    resetMissionStoreForTest();
    setAgentHooks({.ownerText = [](std::string) {}});
    ASSERT_TRUE(model_.start());
    ::setenv("TAVRIN_ENGINE_URL", model_.baseURL().c_str(), 1);
    tools_ = launchImageTools();
    tools_.generate = [this](const Context&, const Args& a) {
      std::lock_guard lock(mu_);
      ++draws_;
      if (failFrom_ && draws_ >= failFrom_) {
        return ToolOutcome{.text = "Couldn't create the image: fail " + std::to_string(draws_),
                           .ok = false};
      }
      const std::string dir = projectsRoot() + "/" + a.str("project") + "/images";
      const std::string path = dir + "/" + a.str("name") + "-1.png";
      std::ofstream(path, std::ios::binary) << "\x89PNG\r\n\x1a\n";
      if (cancelAfterDraw_) cancelAfterDraw_();
      return ToolOutcome{.text = "Created 1 image(s) at 640x640 in 1s:\n📎 " + path, .ok = true};
    };
    tools_.mockup = [](const Context&, const Args&) {
      return ToolOutcome{.text = "Couldn't make the mockup", .ok = false};
    };
    tools_.resumeWhenReady = [this](const std::string& chat, const std::string& message) {
      std::lock_guard lock(mu_);
      waiters_.emplace_back(chat, message);
    };
    // Chats reach launch_business through the tool table, with the same stubs.
    assembleTools(ToolRows{.launch = launchTools(tools_)});
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_ENGINE_URL");
    ::unsetenv("TAVRIN_SD_URL");
    setAgentHooks({});
    imageEngine().locked([](ImgState& s) { s.install = false; });
    assembleTools();
  }

  void script(std::vector<Json> replies) {
    auto parsed = parseEngineScript(Json{{"replies", replies}});
    ASSERT_TRUE(parsed) << parsed.error().message();
    model_.setScript(*parsed);
  }
  // Outside any chat: the tool's run function with `args`.
  ToolOutcome launch(Json args) {
    return runLaunch(Context::background(), Args(std::move(args)), tools_);
  }

  // A chat whose model calls launch_business once; returns the tool message's text and the chat.
  std::pair<std::string, std::string> chatLaunch(const Json& plan, const Json& args) {
    Json call = {
        {"index", 0}, {"id", "call_1"}, {"name", "launch_business"}, {"arguments", toJSON(args)}};
    script({brandPlanReply(plan, true),
            Json{{"match", {{"tool_result", false}}},
                 {"frames", Json::array({Json{{"tool_calls", Json::array({call})}},
                                         Json{{"finish", "tool_calls"}}})}},
            Json{{"match", {{"tool_result", true}}},
                 {"frames",
                  Json::array({Json{{"content", "Launched."}}, Json{{"finish", "stop"}}})}}});
    const std::string chatID = postChatTurn(server_.port(), "start a running tee brand");
    auto chat = loadChat(chatID);
    EXPECT_TRUE(chat) << chatID;
    std::string tool;
    if (chat) {
      for (const Message& m : chat->messages) {
        if (m.role == "tool") tool = m.content;
      }
    }
    return {tool, chatID};
  }

  FakeEngine model_;
  RouteServer server_{[](RouteGroup& g) { turnRoutes(g); }};
  LaunchImageTools tools_;  // the image area's tools with stub drawing, mockups and waiter
  std::mutex mu_;
  int draws_ = 0;
  int failFrom_ = 0;
  CancelFn cancelAfterDraw_;
  std::vector<std::pair<std::string, std::string>> waiters_;
};

TEST_F(Launch, ThroughTheChatWithPictures) {
  ::setenv("TAVRIN_SD_URL", "http://127.0.0.1:1", 1);
  auto [reply, chatID] = chatLaunch(brandPlanJSON("Night Runner Club"), {{"idea", "running tees"}});
  const std::string dir = projectsRoot() + "/night-runner-club";
  const std::string img = dir + "/images/item-";
  std::vector<std::string> lines = linesOf(reply);
  ASSERT_EQ(lines.size(), 9u) << reply;
  EXPECT_EQ(lines[0], "Launched **Night Runner Club** — Run the night (theme: street).");
  EXPECT_EQ(lines[1], "Products: Item 1 $21, Item 2 $22, Item 3 $23");
  EXPECT_EQ(lines[2], "Launch plan saved to BRAND.md.");
  EXPECT_TRUE(lines[3].starts_with("Zivudirad is ON: "));
  EXPECT_TRUE(lines[4].starts_with("Now tell the user what you made"));
  EXPECT_EQ(lines[5], "📎 " + dir + "/index.html");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(lines[5 + i], "📎 " + img + std::to_string(i) + "-1.png");

  auto brand = readBrand(dir);
  ASSERT_TRUE(brand);
  ASSERT_EQ(brand->products.size(), 3u);
  EXPECT_EQ(brand->idea, "running tees");
  EXPECT_EQ(brand->products[0].image, "images/item-1-1.png");
  EXPECT_EQ(brand->products[0].design_v, 2);
  EXPECT_EQ(brand->products[0].unit_cost, "");
  EXPECT_EQ(brand->products[2].unit_cost, "$9");

  BrandLoad load = loadBrand(dir);
  ASSERT_FALSE(load.error) << load.error->message();
  EXPECT_EQ(load.site.hero.image, "images/item-1-1.png");
  const SiteSection* about = nullptr;
  for (const SiteSection& s : load.site.sections) {
    if (s.type == "about") about = &s;
  }
  ASSERT_TRUE(about);
  EXPECT_EQ(about->image, "images/item-3-1.png");
  EXPECT_EQ(load.site.sections.back().title, "Be first for the next drop");  // blank cta_title

  const std::string md = readText(dir + "/BRAND.md");
  EXPECT_TRUE(
      md.starts_with("# Night Runner Club\n\n> Run the night\n\n**Audience:** night runners"
                     "\n\n## Products\n- **Item 1** — $21 — Good thing 1.\n  - Design "
                     "brief: art 1\n  - Image: " +
                     img + "1-1.png\n"))
      << md;
  EXPECT_NE(md.find("\n## Launch checklist\n1. Pick a print-on-demand partner"), std::string::npos);

  std::vector<Mission> missions = listMissions();
  ASSERT_EQ(missions.size(), 1u);
  EXPECT_EQ(missions[0].name, "night-runner-club");
  EXPECT_EQ(missions[0].tasks.size(), 5u);
  EXPECT_EQ(missions[0].summary, "Launch cycle: pricing, content, more products, go live.");
  EXPECT_EQ(missions[0].chat, chatID);
  EXPECT_NE(companyHistory(1 << 16).find(
                "Launched Night Runner Club — Run the night (3 products, site in "
                "Projects/night-runner-club)."),
            std::string::npos);
}

TEST_F(Launch, WithoutTheEngineLeavesAWaiter) {
  // An install is already running (held elsewhere): none is started, the note and a waiter stay.
  imageEngine().locked([](ImgState& s) { s.install = true; });
  auto [reply, chatID] =
      chatLaunch(brandPlanJSON("Night Runner Club"), {{"idea", "running tees"}, {"autopilot", false}});
  EXPECT_NE(reply.find("\nThe image engine is downloading for the first time ("), std::string::npos)
      << reply;
  size_t clips = 0;
  for (const std::string& l : linesOf(reply)) clips += l.starts_with("📎 ");
  EXPECT_EQ(clips, 1u);
  EXPECT_EQ(reply.find("Zivudirad is ON"), std::string::npos);
  EXPECT_EQ(draws_, 0);
  auto brand = readBrand(projectsRoot() + "/night-runner-club");
  ASSERT_TRUE(brand);
  const std::string text = readText(projectsRoot() + "/night-runner-club/brand.json");
  EXPECT_EQ(text.find("\"image\""), std::string::npos);
  EXPECT_EQ(text.find("\"design_v\""), std::string::npos);
  EXPECT_TRUE(listMissions().empty());
  ASSERT_EQ(waiters_.size(), 1u);
  EXPECT_EQ(waiters_[0].first, chatID);
  EXPECT_EQ(waiters_[0].second,
            "Render the Night Runner Club product designs now: call grow_catalog with "
            "{\"project\": \"night-runner-club\", \"count\": 0} (it makes every missing design + "
            "mockup and updates the store). Then tell me in 2 lines.");
}

TEST_F(Launch, HandMadeSiteIsNeverOverwritten) {
  ::setenv("TAVRIN_SD_URL", "http://127.0.0.1:1", 1);
  fs::create_directories(projectsRoot() + "/night-runner-club");
  const std::string own = projectsRoot() + "/night-runner-club/index.html";
  std::ofstream(own, std::ios::binary) << "<h1>mine</h1>";
  script({brandPlanReply(brandPlanJSON("Night Runner Club"), true)});
  ToolOutcome out = launch({{"idea", "running tees"}, {"autopilot", "false"}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(readText(own), "<h1>mine</h1>");
  EXPECT_TRUE(fs::exists(projectsRoot() + "/night-runner-club-2/brand.json"));
  // A relaunch of the same brand reuses the folder that holds its brand.json.
  ToolOutcome again = launch({{"idea", "running tees"}, {"autopilot", "false"}});
  ASSERT_TRUE(again.ok);
  EXPECT_NE(again.text.find("night-runner-club-2/index.html"), std::string::npos);
  EXPECT_FALSE(fs::exists(projectsRoot() + "/night-runner-club-3"));
}

// A launch plan that cannot be saved (BRAND.md's name taken by a folder) is not reported as saved.
TEST_F(Launch, AnUnsavedPlanIsNotReportedAsSaved) {
  ::setenv("TAVRIN_SD_URL", "http://127.0.0.1:1", 1);
  script({brandPlanReply(brandPlanJSON("Night Runner Club"), true)});
  ASSERT_TRUE(launch({{"idea", "running tees"}, {"autopilot", "false"}}).ok);
  const std::string plan = projectsRoot() + "/night-runner-club/BRAND.md";
  fs::remove(plan);
  fs::create_directories(plan);
  script({brandPlanReply(brandPlanJSON("Night Runner Club"), true)});
  ToolOutcome out = launch({{"idea", "running tees"}, {"autopilot", "false"}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text.find("Launch plan saved to BRAND.md."), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("\nThe launch plan couldn't be saved to BRAND.md: replacing " + plan +
                          ": is a directory\n"),
            std::string::npos)
      << out.text;
}

TEST_F(Launch, RefusalsAndPlanFailures) {
  for (const char* idea : {"", "   "}) {
    ToolOutcome out = launch({{"idea", idea}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "error: idea is required");
  }
  script({Json{{"match", {{"body_contains", "world-class founder"}}},
               {"repeat", true},
               {"frames", Json::array({Json{{"content", "not json at all"}}})}}});
  ToolOutcome bad = launch({{"idea", "tees"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.text.starts_with("Couldn't plan the brand (")) << bad.text;
  EXPECT_TRUE(bad.text.ends_with("). Try again in a moment."));
  script({brandPlanReply(brandPlanJSON(""), true)});
  ToolOutcome noName = launch({{"idea", "tees"}});
  EXPECT_EQ(noName.text,
            "Couldn't plan the brand (the plan had no brand name). Try again in a moment.");
  EXPECT_TRUE(fs::is_empty(projectsRoot()));
}

TEST_F(Launch, FoldersAndAutopilotReadings) {
  ::setenv("TAVRIN_SD_URL", "http://127.0.0.1:1", 1);
  struct Case {
    const char* brand;
    Json autopilot;
    const char* folder;
    bool mission;
  };
  const Case cases[] = {
      {"🚀🔥", Json("False"), "my-brand", true},      {"../../etc", Json("no"), "etc", true},
      {"Zero Co", Json(0), "zero-co", true},        {"Off Co", Json(false), "off-co", false},
      {"Off Two", Json("false"), "off-two", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brand);
    script({brandPlanReply(brandPlanJSON(c.brand), true)});
    const size_t before = listMissions().size();
    ToolOutcome out = launch({{"idea", "x"}, {"autopilot", c.autopilot}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_TRUE(fs::exists(projectsRoot() + "/" + c.folder + "/brand.json"));
    EXPECT_EQ(listMissions().size(), before + (c.mission ? 1 : 0));
    EXPECT_EQ(out.text.find("Zivudirad is ON") != std::string::npos, c.mission);
    // The model is told to say Zivudirad runs only when a mission does.
    EXPECT_EQ(out.text.find("that Zivudirad is running") != std::string::npos, c.mission);
    EXPECT_NE(out.text.find("Now tell the user what you made in 2-4 short lines (brand, products, "
                            "that the site is open in the preview"),
              std::string::npos);
  }
  // A second launch while the mission runs starts no other one and still reports it.
  script({brandPlanReply(brandPlanJSON("Zero Co"), true)});
  ToolOutcome again = launch({{"idea", "x"}});
  EXPECT_NE(again.text.find("Zivudirad is ON"), std::string::npos);
  EXPECT_EQ(listMissions().size(), 3u);
  EXPECT_FALSE(fs::exists(fs::path(workspaceRoot()).parent_path() / "etc" / "brand.json"));
}

TEST_F(Launch, DrawingFailuresAndOddPlans) {
  ::setenv("TAVRIN_SD_URL", "http://127.0.0.1:1", 1);
  failFrom_ = 2;  // the second and third drawings fail
  Json plan = brandPlanJSON("Odd Co", "Merch", 9);
  plan["products"][0]["name"] = "Tee / Top 🚀";
  plan["products"][1]["design_prompt"] = std::string(10240, 'x');
  plan["theme"] = "dark";
  script({brandPlanReply(plan, true)});
  ToolOutcome out = launch({{"idea", std::string(20480, 'i')}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_NE(out.text.find("\nSome visuals failed: Couldn't create the image: fail 4\n"),
            std::string::npos)
      << out.text;
  auto brand = readBrand(projectsRoot() + "/odd-co");
  ASSERT_TRUE(brand);
  ASSERT_EQ(brand->products.size(), 4u);  // cut to the schema's limit
  EXPECT_EQ(brand->products[0].image, "images/tee-top-1.png");
  EXPECT_EQ(brand->products[1].image, "");
}

TEST_F(Launch, CancelAfterTheFirstDrawingKeepsWhatWasMade) {
  ::setenv("TAVRIN_SD_URL", "http://127.0.0.1:1", 1);
  script({brandPlanReply(brandPlanJSON("Cut Co"), true)});
  WithCancel scope = withCancel(Context::background());
  cancelAfterDraw_ = scope.cancel;
  ToolOutcome out = runLaunch(scope.ctx, Args(Json{{"idea", "x"}, {"autopilot", "false"}}), tools_);
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(draws_, 1);
  auto brand = readBrand(projectsRoot() + "/cut-co");
  ASSERT_TRUE(brand);
  ASSERT_EQ(brand->products.size(), 3u);
  EXPECT_EQ(brand->products[0].design_v, 2);
  EXPECT_EQ(brand->products[1].design_v, 0);
}

TEST_F(Launch, InstallNoteShowsProgressAndFailure) {
  LaunchImageTools tools = launchImageTools();
  auto progress = [](int64_t done, int64_t total) {
    imageEngine().progress().set([&](ProgressState& p) {
      p.done = done;
      p.total = total;
    });
  };
  imageEngine().locked([](ImgState& s) { s.install = true; });
  progress(1'200'000'000, 3'400'000'000);
  const std::string note = tools.installNote();
  EXPECT_TRUE(note.starts_with("The image engine is downloading for the first time (")) << note;
  EXPECT_NE(note.find(" GB, one time — 35% downloaded). Images are NOT made yet; Tavrin will "
                      "continue automatically when it's ready."),
            std::string::npos)
      << note;
  progress(0, 0);
  EXPECT_NE(tools.installNote().find(" GB, one time). Images are NOT"), std::string::npos);
  imageEngine().locked([](ImgState& s) {
    s.install = false;
    s.err = "disk full";
  });
  EXPECT_EQ(tools.installNote(),
            "Image engine install failed: disk full (retry from Settings → Images).");
  imageEngine().locked([](ImgState& s) { s.err.clear(); });
}

TEST(BrandSchema, EveryPropertyRequired) {
  Json s = brandSchema();
  EXPECT_EQ(s["properties"].size(), s["required"].size());
  EXPECT_EQ(s["properties"]["business_type"]["enum"][0], "merch");
  EXPECT_EQ(s["properties"]["theme"]["enum"][6], "ocean");
  EXPECT_EQ(s["properties"]["products"]["maxItems"], 4);
  EXPECT_EQ(s["properties"]["faq"]["items"]["required"], Json::array({"q", "a"}));
  std::vector<ToolDef> rows = launchTools();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].risk, "memory");
  EXPECT_EQ(rows[0].params["required"], Json::array({"idea"}));
}

}  // namespace
}  // namespace tavrin
