/*
 * Checks which tools and which system prompt a chat is offered. wantedGroups and mcpRelevant are
 * tested without a fixture, over tables of small chats put together by mission, userSays and
 * calls. toolset also reads the settings, the tool table and the MCP servers, so its tests run in
 * MissionToolsetTest, which sets these up in a temporary home and puts them back afterwards. The
 * MCP test needs a fake server, which connect must bring up before toolset is asked.
 */
#include "agent/request/mission_toolset.h"

#include <gtest/gtest.h>

#include "agent/loop/plan_tool.h"
#include "agent/request/prompts.h"
#include "store/settings.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fixtures.h"
#include "tests/support/wait.h"
#include "tools/lean_schema.h"
#include "tools/mcp/mcp_manager.h"

namespace tavrin {
namespace {

std::string fakeMcp() { return std::string(TAVRIN_TEST_BUILD_DIR) + "/tests/fake_mcp"; }

std::vector<std::string> missionToolNames(const Json& tools) {
  std::vector<std::string> out;
  for (const Json& t : tools) out.push_back(t["function"]["name"]);
  return out;
}

Message userSays(const std::string& text) {
  Message m;
  m.role = "user";
  m.content = text;
  return m;
}

// An assistant message that only calls a tool; it has no text, so whatever it brings about comes
// from the tool's name.
Message calls(const std::string& tool) {
  Message m;
  m.role = "assistant";
  m.tool_calls.push_back({"c1", tool, "{}"});
  return m;
}

// The default edition is one that is offered update_plan, which the expected list in
// LeanMissionsGetTheirGroupsOnly counts on.
Chat mission(std::vector<Message> messages, const std::string& edition = "tavrin") {
  Chat c;
  c.id = "m";
  c.source = "mission";
  c.edition = edition;
  c.messages = std::move(messages);
  return c;
}

TEST(WantedGroups, TriggerWordsEditionAndEarlierCalls) {
  using Groups = std::set<std::string>;
  struct Case {
    std::string name;
    Chat chat;
    Groups want;
  };
  // A trigger counts only at its first place in the text: in "pad first, then an ad for it" that
  // place is inside "pad", after a "p", and the later "ad" is not looked at. In "éshop" the byte
  // before "shop" is the last one of a UTF-8 "é", neither a-z nor 0-9, so the word counts. The
  // blank between messages turns "text" and "me later" into "text me later".
  const Case cases[] = {
      {"nothing", mission({userSays("Tidy up the notes")}), {"core"}},
      {"business edition", mission({userSays("hello")}, "business"), {"core", "biz"}},
      {"grow", mission({userSays("Grow it")}, "business-speed"), {"core", "biz", "biz2"}},
      {"market without biz", mission({userSays("market research")}), {"core"}},
      {"website", mission({userSays("a website please")}), {"core", "site"}},
      {"myshop", mission({userSays("myshop")}), {"core"}},
      {"my shop", mission({userSays("my shop")}), {"core", "biz"}},
      {"at the start", mission({userSays("Shop now")}), {"core", "biz"}},
      {"after a non-ASCII byte", mission({userSays("éshop")}), {"core", "biz"}},
      {"pad", mission({userSays("a pad")}), {"core"}},
      {"an ad for", mission({userSays("write an ad for it")}), {"core", "biz2"}},
      {"pad before an ad for", mission({userSays("pad first, then an ad for it")}), {"core"}},
      {"assistant text does not count",
       mission({[] {
         // As a user's words "shop" would bring in "biz"; with the role changed it must not.
         Message m = userSays("shop");
         m.role = "assistant";
         return m;
       }()}),
       {"core"}},
      {"earlier image call",
       mission({userSays("do it"), calls("generate_image")}),
       {"core", "image"}},
      {"a word split over two messages",
       mission({userSays("text"), userSays("me later")}),
       {"core", "phone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wantedGroups(c.chat), c.want);
  }
}

class MissionToolsetTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    ::setenv("XDG_CONFIG_HOME", outside("config").c_str(), 1);
    initSettings();
    updateSettings([](Settings& s) { s.internet_tools = false; });
    ToolRows rows = allContributedRows();
    rows.plan = planTools();
    assembleTools(std::move(rows));
  }
  void TearDown() override {
    // The manager, the tool table and the settings outlive a test, so each is put back before the
    // base class ends its own set-up; otherwise the next test would start with this one's servers
    // and tools.
    mcpManager().clearServers();
    assembleTools();
    initSettings();
    HomeTest::TearDown();
  }
  // Starts a fake MCP server under `name` in the program's manager and waits until it is ready.
  void connect(const std::string& name) {
    writeText(home("mcp.json"), toJSON(Json{{"mcpServers", {{name, {{"command", fakeMcp()}}}}}}));
    mcpManager().reload();
    // The fake server lists two tools and the file names one server, so two references mean that
    // it is ready.
    ASSERT_TRUE(waitUntil([&] { return mcpManager().tools(nullptr, 900).refs.size() == 2; }));
  }
};

TEST_F(MissionToolsetTest, OtherChatsGetTheChatToolSet) {
  const ModelSpec* model = &modelCatalog().front();
  for (const char* source : {"auto", "phone", ""}) {
    for (bool lean : {false, true}) {
      SCOPED_TRACE(std::string(source) + (lean ? " lean" : " full"));
      // In a mission "shop" would ask for the "biz" group, so a result equal to chatToolset shows
      // that the words are not looked at here.
      Chat c = mission({userSays("shop")});
      c.source = source;
      ChatToolset got = toolset(c, model, lean);
      ChatToolset want = chatToolset(model, lean);
      EXPECT_EQ(toJSON(got.tools), toJSON(want.tools));
      EXPECT_EQ(got.system, want.system);
    }
  }
}

TEST_F(MissionToolsetTest, LeanMissionsGetTheirGroupsOnly) {
  const ModelSpec* model = &modelCatalog().front();
  ChatToolset got = toolset(mission({userSays("Tidy up the notes")}), model, true);
  EXPECT_EQ(
      missionToolNames(got.tools),
      (std::vector<std::string>{"list_dir", "read_file", "write_file", "edit_file", "run_command",
                                "calculate", "remember", "edit_site", "update_plan"}));
  EXPECT_EQ(got.system, systemPrompt(model, missionToolNames(got.tools), {}, true));
  // Descriptions cut, leaf descriptions gone.
  const ToolDef* read = toolByName("read_file");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(got.tools[1]["function"]["parameters"], stripDescs(read->params));
  EXPECT_EQ(toJSON(stripDescs(read->params)).find("description"), std::string::npos);
  // Only descriptions may go: the model still needs every parameter and the required list to form
  // a call.
  EXPECT_EQ(stripDescs(read->params)["properties"].size(), read->params["properties"].size());
  EXPECT_EQ(stripDescs(read->params)["required"], read->params["required"]);

  // Fast and older editions get no plan tool, in either mode.
  for (const char* edition : {"speed", "tavrin-1.1"}) {
    for (bool lean : {false, true}) {
      SCOPED_TRACE(edition);
      auto names = missionToolNames(toolset(mission({userSays("x")}, edition), model, lean).tools);
      EXPECT_EQ(std::count(names.begin(), names.end(), "update_plan"), 0);
    }
  }
  auto full = missionToolNames(toolset(mission({userSays("x")}), model, false).tools);
  EXPECT_EQ(full.back(), "update_plan");
  EXPECT_EQ(full.size(), activeBuiltins().size());
}

TEST_F(MissionToolsetTest, LeanMissionsGetAnMCPServerOnlyWhenItConcernsThem) {
  connect("roblox-studio");
  const ModelSpec* model = &modelCatalog().front();
  auto mcpNames = [&](const Chat& c, bool lean) {
    ChatToolset set = toolset(c, model, lean);
    std::vector<std::string> out;
    for (const auto& [name, ref] : set.refs) out.push_back(name);
    if (!out.empty()) {
      EXPECT_EQ(set.apps, std::vector<std::string>{"roblox-studio"});
    }
    return out;
  };
  const std::vector<std::string> both = {"roblox-studio__p1t0", "roblox-studio__p1t1"};
  EXPECT_EQ(mcpNames(mission({userSays("Tidy up the notes")}), true), std::vector<std::string>{});
  EXPECT_EQ(mcpNames(mission({userSays("Tidy up the notes")}), false), both);
  // No part of the server's name occurs here, so the match comes from the app's keywords.
  EXPECT_EQ(mcpNames(mission({userSays("build a tower in my place")}), true), both);
  EXPECT_EQ(mcpNames(mission({userSays("open Studio")}), true), both);
  // "go on" says nothing of the server; the earlier call does, and its capitals show that case is
  // ignored.
  EXPECT_EQ(mcpNames(mission({userSays("go on"), calls("Roblox-Studio__p1t0")}), true), both);

  ChatToolset set = toolset(mission({userSays("my place")}), model, true);
  // systemPrompt asks only whether there are tool names, so one made-up name gives the same text
  // as the real list.
  EXPECT_EQ(set.system, systemPrompt(model, {"x"}, {"roblox-studio"}, true));
  // MCP tools follow the built-ins, so the last entry is the server's second tool.
  const Json& last = set.tools.back()["function"];
  EXPECT_EQ(last["name"], "roblox-studio__p1t1");
  EXPECT_EQ(last["description"], "[roblox-studio] Tool 1 of page 1");
  EXPECT_EQ(set.refs.at("roblox-studio__p1t1").server, "roblox-studio");
  // The reference reaches the server.
  auto out = set.refs.at("roblox-studio__p1t1").call(Context(), "echo", R"({"message":"hi"})");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text, "hi");
}

TEST(MCPRelevant, NameWordsKeywordsAndCalls) {
  struct Case {
    std::string server;
    Chat chat;
    bool want;
  };
  // "big-app" splits into "big" and "app", 3 bytes each and so too short to count, while "tools"
  // in "big-tools" has 5. "filesx__read" begins with "files" but not with "files__", so it is no
  // call to that server. "my_blender" matches by a keyword of the app, its own words being absent
  // from the message.
  const Case cases[] = {
      {"roblox-studio", mission({userSays("the Explorer panel")}), true},
      {"roblox-studio", mission({userSays("a blender scene")}), false},
      {"my_blender", mission({userSays("make a Mesh")}), true},
      {"big-app", mission({userSays("a big app")}), false},  // no part is longer than 3 bytes
      {"big-tools", mission({userSays("more tools")}), true},
      {"files", mission({calls("files__read")}), true},
      {"files", mission({calls("filesx__read")}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(mcpRelevant(c.chat, c.server), c.want);
  }
}

}  // namespace
}  // namespace tavrin
