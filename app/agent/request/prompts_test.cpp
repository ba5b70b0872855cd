/*
 * Checks the prompts and the chat context by looking for their pieces in the finished text, often
 * with the line breaks around them, so the spacing between passages is tested too. PromptsTest
 * starts each test from fresh settings, a fixed workspace path and no hooks; the exact comparisons
 * also need the stores of facts and lessons to begin empty. The tests then change a setting, add
 * facts or lessons, or set a hook, and build the text again.
 */
#include "agent/request/prompts.h"

#include <gtest/gtest.h>

#include "agent/agent_hooks.h"
#include "agent/request/lessons.h"
#include "base/unicode_text.h"
#include "chat/memory_store.h"
#include "runtime/catalog/editions.h"
#include "store/settings.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class PromptsTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    initSettings();
    updateSettings([](Settings& s) { s.workspace = "/home/u/Tavrin Workspace"; });
    // Without hooks activeWorkLine is empty, so no mission text gets into the contexts compared
    // below.
    setAgentHooks({});
  }
  void TearDown() override {
    // The hooks are shared by the whole program and would otherwise stay set for later tests.
    setAgentHooks({});
    initSettings();
    HomeTest::TearDown();
  }
  // 2026-12-13 12:00 UTC: the same date in every time zone within 11 hours of UTC.
  static constexpr int64_t kCreated = 1797163200;
  Chat chat(std::string edition = "") {
    Chat c;
    c.id = "c1";
    c.created = kCreated;
    c.edition = std::move(edition);
    return c;
  }
};

TEST_F(PromptsTest, FullPromptNamesBrainWorkspaceAndLinux) {
  const ModelSpec& row = modelCatalog().front();
  std::string p = systemPrompt(&row, {"calculate"}, {}, false);
  EXPECT_TRUE(
      p.starts_with("You are Tavrin, a personal AI that lives on the user's own PC "
                    "(Linux). Your brain is " +
                    row.base + " (open weights, Apache-2.0), running locally"));
  // One search across the workspace line and the next heading also checks the blank line between
  // them.
  EXPECT_TRUE(has(p, "Your Tavrin workspace folder is: /home/u/Tavrin Workspace\n\nHow you talk:"));
  EXPECT_TRUE(has(p, "\n\n## Specialties\n"));
  EXPECT_TRUE(has(p, "\n## Tools\n"));
  EXPECT_TRUE(has(p, "- web_search works only when the PC is online"));
  EXPECT_TRUE(has(p, "bash"));
  EXPECT_FALSE(has(p, "Windows"));
  EXPECT_FALSE(has(p, "PowerShell"));
  EXPECT_FALSE(has(p, "## Connected apps"));

  std::string off = systemPrompt(nullptr, {}, {}, false);
  EXPECT_TRUE(has(off, "Your brain is an open-weight model, running"));
  EXPECT_FALSE(has(off, "Apache"));
  EXPECT_FALSE(has(off, "## Tools"));
  // internet_tools is still on here, so the missing rule shows that it goes with the tools.
  EXPECT_FALSE(has(off, "web_search works"));

  updateSettings([](Settings& s) { s.internet_tools = false; });
  EXPECT_FALSE(has(systemPrompt(&row, {"calculate"}, {}, false), "web_search works"));

  // Apps are named even when no built-in tools are offered.
  std::string apps = systemPrompt(nullptr, {}, {"Blender", "Roblox Studio"}, false);
  EXPECT_TRUE(has(apps, "\n## Connected apps\nYou are connected to: Blender, Roblox Studio."));
}

TEST_F(PromptsTest, LeanPromptIsShortAndHasNoWebLine) {
  const ModelSpec& row = modelCatalog().back();
  // Uses the last catalog row where the full test uses the first: the brain's name has to come
  // from the row passed in.
  std::string p = systemPrompt(&row, {"calculate"}, {"Studio"}, true);
  EXPECT_EQ(p, leanPrompt(&row, {"calculate"}, {"Studio"}));
  EXPECT_TRUE(
      p.starts_with("You are Tavrin, a personal AI that lives on the user's own PC (your "
                    "brain: " +
                    row.base + ", running locally on the Tavrin Engine)."));
  EXPECT_TRUE(has(p, "Workspace folder: /home/u/Tavrin Workspace\n\nHow you talk:"));
  EXPECT_TRUE(has(p, "\n\nSpecialties: Roblox/Luau ("));
  EXPECT_TRUE(has(p, "\nTools: use them only when they help, then report what really happened."));
  EXPECT_TRUE(has(p, "JS strings with newlines need backticks; no alert()."));
  EXPECT_TRUE(has(p, "Connected apps: Studio (tools prefixed with the app name)."));
  EXPECT_FALSE(has(p, "web_search works"));
  EXPECT_FALSE(has(p, "PowerShell"));
  EXPECT_LT(p.size(), systemPrompt(&row, {"calculate"}, {"Studio"}, false).size());
  std::string bare = leanPrompt(nullptr, {}, {});
  EXPECT_TRUE(has(bare, "(your brain: an open-weight model, running"));
  EXPECT_FALSE(has(bare, "\nTools:"));
}

TEST_F(PromptsTest, ContextOfAnEmptyStartIsTheDateAndName) {
  // An exact match, so it also shows that no heading appears for empty facts, lessons and missions
  // and that the line break after the date is trimmed.
  EXPECT_EQ(chatContext(chat(), false), "Today is Sunday, December 13, 2026.");
  updateSettings([](Settings& s) { s.user_name = "Ana"; });
  EXPECT_EQ(chatContext(chat(), true),
            "Today is Sunday, December 13, 2026. The user's name is Ana.");
}

TEST_F(PromptsTest, ContextNamesTheChatsOwnEditionOnlyWhenItDiffers) {
  const Edition& business = findEdition("business");
  // An edition without text never gets the section, so the check for its absence would prove
  // nothing.
  ASSERT_FALSE(business.prompt.empty());
  updateSettings([](Settings& s) { s.edition = "business"; });
  EXPECT_FALSE(has(chatContext(chat("business"), false), "For this chat"));
  updateSettings([](Settings& s) { s.edition = "tavrin"; });
  std::string full = chatContext(chat("business"), false);
  EXPECT_TRUE(has(full, "\n\nFor this chat (it overrides the edition notes above):\n" +
                            std::string(trimSpace(business.prompt))));
  EXPECT_TRUE(has(chatContext(chat("business"), true), editionPrompt(business, true)));
}

TEST_F(PromptsTest, ContextListsFactsWithinTheBudget) {
  // Stored oldest first, each of a single letter, so finding a run of 1000 tells exactly which
  // fact was written.
  for (char c : {'a', 'b', 'c', 'd'}) ASSERT_TRUE(addMemory(std::string(1000, c)).has_value());
  // Facts d, c and b bring the count to 3000, which is no longer below the limit, so a is left
  // out.
  std::string full = chatContext(chat(), false);
  EXPECT_TRUE(has(full, "\n\nWhat you remember about the user:\n- " + std::string(1000, 'd')));
  EXPECT_TRUE(has(full, std::string(1000, 'b')));
  EXPECT_FALSE(has(full, std::string(1000, 'a')));
  std::string lean = chatContext(chat(), true);
  EXPECT_TRUE(has(lean, std::string(1000, 'c')));
  EXPECT_FALSE(has(lean, std::string(1000, 'b')));
}

TEST_F(PromptsTest, ContextListsTheFiveNewestLessons) {
  std::vector<std::string> texts;
  for (int i = 1; i <= 7; ++i) texts.push_back("unique rule" + std::to_string(i) + " to follow");
  // All seven must be stored, or the limit of five would not be put to the test.
  ASSERT_EQ(addLessons(texts, "you"), 7);
  std::string ctx = chatContext(chat(), false);
  EXPECT_TRUE(has(ctx, "\n\nLessons from your own past mistakes:\n- unique rule7 to follow\n"));
  EXPECT_TRUE(ctx.ends_with("- unique rule3 to follow"));
  EXPECT_FALSE(has(ctx, "rule2 "));
}

TEST_F(PromptsTest, StoredContextIsRemadeOnlyWhenTheEditionChanges) {
  Chat c = chat("tavrin");
  EXPECT_TRUE(refreshChatContext(c, false));
  EXPECT_EQ(c.ctx, "Today is Sunday, December 13, 2026.");
  EXPECT_EQ(c.ctx_ed, "tavrin");
  ASSERT_TRUE(addMemory("Likes tea").has_value());  // facts learnt later do not reach it
  EXPECT_FALSE(refreshChatContext(c, false));
  EXPECT_EQ(c.ctx, "Today is Sunday, December 13, 2026.");
  c.edition = "business";
  EXPECT_TRUE(refreshChatContext(c, false));
  // Remaking reads the stores again, so the fact added in between arrives together with the new
  // edition.
  EXPECT_TRUE(has(c.ctx, "Likes tea"));
  EXPECT_EQ(c.ctx_ed, "business");
  Chat mission = chat();
  mission.source = "mission";
  // Its `ctx` is empty, which would have any other chat's context made; the source alone prevents
  // it.
  EXPECT_FALSE(refreshChatContext(mission, false));
  EXPECT_EQ(mission.ctx, "");
}

TEST_F(PromptsTest, ActiveWorkNamesFourNewestLiveMissions) {
  EXPECT_EQ(activeWorkLine(), "");
  // Seven missions, five of them live. The done and the stopped one are passed over without taking
  // a place, so the fourth live one still appears and only "Fifth" is dropped.
  setAgentHooks({.missionBriefs = [] {
    return std::vector<MissionBrief>{
        {"Sell shirts", "running"}, {"Done thing", "done"},    {std::string(60, 'g'), "planning"},
        {"Stopped one", "stopped"}, {"Grow a blog", "paused"}, {"Fourth", "running"},
        {"Fifth", "running"}};
  }});
  EXPECT_EQ(activeWorkLine(),
            "Zivudirad work you're running for the user: Sell shirts (running); " +
                std::string(50, 'g') +
                "\n…[truncated 10 chars] (planning); Grow a blog (paused); Fourth (running). Use "
                "mission_status for details.");
  EXPECT_TRUE(chatContext(chat(), false).ends_with("Use mission_status for details."));
}

}  // namespace
}  // namespace tavrin
