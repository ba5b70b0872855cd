/*
 * Checks that the chat tool set is the same for different chats, that full and lean modes offer
 * the right rows in the right order, and that the system prompt ends with the edition text and the
 * user's instructions. The fixture fills the process-wide tool table with contributed rows plus
 * fakes, and puts the table back afterwards. Expected lists are mostly taken from the table or
 * from leanToolNames, so they follow changes there, while a few positions and counts are fixed
 * numbers.
 */
#include "agent/request/chat_toolset.h"

#include <gtest/gtest.h>

#include "agent/loop/plan_tool.h"
#include "agent/request/prompts.h"
#include "runtime/catalog/editions.h"
#include "store/settings.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fixtures.h"

namespace tavrin {
namespace {

// Reads the names back in list order, so comparing the results also checks the order.
std::vector<std::string> chatToolNames(const Json& tools) {
  std::vector<std::string> out;
  for (const Json& t : tools) out.push_back(t["function"]["name"]);
  return out;
}

class ChatToolsetTest : public HomeTest {
 protected:
  void SetUp() override {
    // The home must exist before the settings are initialised, and the settings come before the
    // table is assembled.
    HomeTest::SetUp();
    initSettings();
    ToolRows rows = allContributedRows();
    rows.plan = planTools();
    // The core rows built elsewhere in the tools are stood in for here (their place in the
    // table does not matter to these tests).
    for (auto n : {"roblox_docs", "list_dir", "read_file", "search_files", "write_file",
                   "edit_file", "run_command"}) {
      // Inserting at the front reverses the order of the names within the group, which the lean
      // test does not notice because it has an order of its own.
      rows.business.insert(rows.business.begin(), fakeToolRow(n, "read"));
    }
    for (auto n : {"fetch_url", "web_search"}) {
      rows.business.insert(rows.business.begin(), fakeToolRow(n, "net"));
    }
    // A long description to shorten (the core rows' own are short).
    rows.sites.front().desc =
        "Search the web for anything at all. It returns titles, links and short snippets of "
        "text; it only works while the computer is online and can take a few seconds to answer "
        "so use it well.";
    assembleTools(std::move(rows));
  }
  void TearDown() override {
    // Without this the fake rows would stay in the table for tests that run later.
    assembleTools();
    initSettings();
    HomeTest::TearDown();
  }
};

// The two chats differ in id, edition and creation time, and a chat context is built between the
// two tool sets. Tools and system prompt must match byte for byte while the contexts differ, in
// full and in lean mode.
TEST_F(ChatToolsetTest, EveryChatGetsTheSameBytes) {
  const ModelSpec* model = &modelCatalog().front();
  Chat a, b;
  a.id = "a";
  a.edition = "business";
  b.id = "b";
  b.edition = "speed";
  b.created = 1700000000;
  for (bool lean : {false, true}) {
    ChatToolset first = chatToolset(model, lean);
    std::string ctxA = chatContext(a, lean);
    ChatToolset second = chatToolset(model, lean);
    std::string ctxB = chatContext(b, lean);
    EXPECT_EQ(toJSON(first.tools), toJSON(second.tools));
    EXPECT_EQ(first.system, second.system);
    EXPECT_NE(ctxA, ctxB);
    EXPECT_TRUE(first.apps.empty());
  }
}

TEST_F(ChatToolsetTest, FullModeOffersEveryActiveRowInTableOrder) {
  ChatToolset full = chatToolset(nullptr, false);
  auto names = chatToolNames(full.tools);
  std::vector<std::string> table;
  for (const auto& t : builtinTools()) table.push_back(t.name);
  EXPECT_EQ(names, table);
  const ToolDef* calc = toolByName("calculate");
  size_t at = std::find(names.begin(), names.end(), "calculate") - names.begin();
  // Stops the test if the tool is missing, as the next check would otherwise index past the end.
  ASSERT_LT(at, names.size());
  EXPECT_EQ(
      toJSON(full.tools[at]),
      toJSON(Json{
          {"type", "function"},
          {"function",
           {{"name", "calculate"}, {"description", calc->desc}, {"parameters", calc->params}}}}));
  // Compares only the beginning, because the extras from stableExtras follow the generated prompt.
  EXPECT_TRUE(full.system.starts_with(systemPrompt(nullptr, names, {}, false)));
}

TEST_F(ChatToolsetTest, LeanModeOffersTheTwentyFiveInItsOrder) {
  ChatToolset lean = chatToolset(nullptr, true);
  // The fixture makes each lean name active, so the offered list must equal the whole name list.
  std::vector<std::string> want(leanToolNames().begin(), leanToolNames().end());
  ASSERT_EQ(want.size(), 25u);
  EXPECT_EQ(chatToolNames(lean.tools), want);

  for (const Json& t : lean.tools) {
    // Allows three bytes beyond the description limit of 160.
    EXPECT_LE(t["function"]["description"].get<std::string>().size(), 160u + 3);
  }
  // Index 9 is the tenth lean name. Its row holds the long description set in SetUp, which is over
  // 160 bytes and is cut back to the semicolon.
  const Json& shortened = lean.tools[9]["function"];
  EXPECT_EQ(shortened["name"], "build_website");
  EXPECT_EQ(shortened["description"],
            "Search the web for anything at all. It returns titles, links and short snippets of "
            "text;");
  const Json& calc = lean.tools[5]["function"]["parameters"]["properties"]["expression"];
  // Only the type is left of this parameter, which shows that its description was stripped.
  EXPECT_EQ(toJSON(calc), R"({"type":"string"})");
  const Json& site = lean.tools[9]["function"]["parameters"];
  EXPECT_EQ(site["required"], Json::array({"theme", "brand", "hero", "sections"}));
  EXPECT_EQ(site["properties"]["sections"]["items"]["properties"]["type"]["enum"].size(), 11u);

  // Going offline removes two names from the lean list and leaves the order of the others as it
  // was.
  updateSettings([](Settings& s) { s.internet_tools = false; });
  auto offline = chatToolNames(chatToolset(nullptr, true).tools);
  std::erase(want, "web_search");
  std::erase(want, "publish_site");
  EXPECT_EQ(offline, want);
  auto fullOffline = chatToolNames(chatToolset(nullptr, false).tools);
  EXPECT_EQ(std::count(fullOffline.begin(), fullOffline.end(), "fetch_url"), 0);
}

// The spaces around the instruction must be gone from the result, and the edition text must come
// before it.
TEST_F(ChatToolsetTest, SystemPromptEndsWithEditionAndOwnInstructions) {
  updateSettings([](Settings& s) {
    s.edition = "business";
    s.custom_instructions = "  Call me captain.  ";
  });
  const Edition& business = findEdition("business");
  EXPECT_EQ(
      stableExtras(false),
      "\n\n" + business.prompt + "\n\n## The user's own instructions for you\nCall me captain.");
  EXPECT_TRUE(
      chatToolset(nullptr, true)
          .system.ends_with(editionPrompt(business, true) +
                            "\n\n## The user's own instructions for you\nCall me captain."));
  updateSettings([](Settings& s) {
    s.edition = "tavrin-1.1";
    s.custom_instructions = "";
  });
  // Accepts either case: an edition without text adds nothing, not even the blank line, and one
  // with text adds it after the separator.
  EXPECT_EQ(stableExtras(false),
            editionPrompt(findEdition(normalizeEdition("tavrin-1.1")), false).empty()
                ? ""
                : "\n\n" + findEdition("tavrin-1.1").prompt);
}

}  // namespace
}  // namespace tavrin
