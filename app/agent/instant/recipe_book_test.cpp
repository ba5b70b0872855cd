// The shipped recipe book: its shape, its code and its matching.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

#include "agent/instant/recipes.h"
#include "chat/chat.h"
#include "http/embedded_files.h"
#include "tools/checks/lua_checks.h"
#include "tools/docs/knowledge.h"

namespace tavrin {
namespace {

// Gives an empty view when the book isn't embedded, so a caller then fails on its counts instead
// of dereferencing null.
std::string_view bookText() {
  const EmbeddedFile* f = findEmbedded("assets/roblox-recipes.md");
  return f ? f->data() : std::string_view();
}

// Takes the first recipe in book order whose question holds the part, case included, so a phrase
// shared by several questions picks the earliest one.
const Recipe* byQuestion(std::string_view part) {
  for (const Recipe& r : recipes().list) {
    if (r.Q.find(part) != std::string::npos) return &r;
  }
  return nullptr;
}

TEST(RecipeBook, ShapeOfEveryRecipe) {
  const RecipeBook& book = recipes();
  // The count is pinned because a part the parser skips as malformed disappears silently from the
  // list; this line and the count of key lines below expose it.
  EXPECT_EQ(book.list.size(), 49u);
  EXPECT_EQ(&book, &recipes());

  // Keys: 11 to 34 words per recipe.
  std::string_view text = bookText();
  int keyLines = 0;
  size_t pos = 0;
  // The leading line break lets only a line that starts with the word count. Six is the length of
  // the searched text, and the search for the end starts one byte further on because pos itself
  // stands on a line break.
  while ((pos = text.find("\nkeys:", pos)) != std::string_view::npos) {
    size_t end = text.find('\n', pos + 1);
    std::string line(text.substr(pos + 6, end - pos - 6));
    int words = 0;
    bool inWord = false;
    for (char c : line) {
      bool blank = c == ' ' || c == '\t';
      if (!blank && !inWord) ++words;
      inWord = !blank;
    }
    EXPECT_GE(words, 11) << line;
    EXPECT_LE(words, 34) << line;
    ++keyLines;
    // Resuming on the line break rather than after it keeps a keys line that follows directly
    // findable. At the end of the text pos becomes npos and the next search ends the loop.
    pos = end;
  }
  EXPECT_EQ(keyLines, static_cast<int>(book.list.size()));

  std::set<std::string> questions;
  for (const Recipe& r : book.list) {
    EXPECT_TRUE(questions.insert(r.Q).second) << r.Q;
    // Sizes are in bytes. The upper bound stays under the 5200 bytes that recipeNote accepts, so
    // no shipped recipe is refused as a note for its length.
    EXPECT_GE(r.A.size(), 510u) << r.Q;
    EXPECT_LE(r.A.size(), 3198u) << r.Q;
    EXPECT_NE(r.A.find("```lua\n"), std::string::npos) << r.Q;
    // The streamed text is evaluated only when the check fails, so index 0 is read only from a
    // list that has an entry.
    EXPECT_TRUE(replyCodeProblems(r.A).empty()) << r.Q << ": " << replyCodeProblems(r.A)[0];
  }
}

TEST(RecipeBook, ServicesAndClassesExistInTheDocumentation) {
  const KnowledgeIndex& index = knowledge();
  // Without a corpus the class set would be empty and each name in the recipes would be reported
  // as unknown.
  if (index.size() == 0) GTEST_SKIP() << "the build carries no documentation corpus";
  std::set<std::string> classes;
  for (size_t i = 0; i < index.size(); ++i) {
    const KnowledgeDoc d = index.doc(i);
    if (d.k == "class") classes.insert(std::string(d.t));
  }
  // The raw string needs its own delimiter because the pattern itself contains a closing
  // parenthesis followed by a quote. It catches names written as double-quoted literals, such as
  // GetService("Players"), and passes over names held in variables.
  RE2 named(R"re((?:GetService|Instance\.new)\(\s*"([A-Za-z]+)")re");
  for (const Recipe& r : recipes().list) {
    re2::StringPiece in(r.A);
    std::string name;
    // Each call moves the input past its match, which lets one answer yield many names and ends
    // the loop.
    while (RE2::FindAndConsume(&in, named, &name)) {
      EXPECT_TRUE(classes.contains(name)) << r.Q << ": " << name;
    }
  }
}

TEST(RecipeBook, EachQuestionFindsItsOwnRecipe) {
  const RecipeBook& book = recipes();
  for (const Recipe& r : book.list) {
    RecipeMatch m = book.match(r.Q);
    // Compares addresses, not texts: the winner must be the very recipe asked about, so a tie with
    // an earlier recipe fails too.
    EXPECT_EQ(m.best.recipe, &r) << r.Q << " -> " << (m.best.recipe ? m.best.recipe->Q : "none");
  }
}

TEST(RecipeBook, EveryTopicHasItsRecipe) {
  const char* topics[][2] = {
      {"saving player data", "save player data"},
      {"leaderboards", "leaderboard with leaderstats"},
      {"safe remote events", "RemoteEvents safely"},
      {"shops", "shop GUI"},
      {"game passes", "game pass"},
      {"developer products", "developer products"},
      {"melee weapons", "melee weapon"},
      {"ranged weapons", "ranged weapon"},
      {"kill bricks", "kill brick"},
      {"rounds with intermissions", "intermission"},
      {"pathfinding NPCs", "NPC that walks"},
      {"doors with prompts and tweens", "door that opens"},
      {"GUI tweens and menus", "tween a GUI frame"},
      {"sprinting", "sprint"},
      {"double jumps", "double jump"},
      {"notifications", "notification"},
      {"badges", "badge"},
      {"admin commands", "admin commands"},
      {"obbies with checkpoints", "obby with checkpoints"},
      {"teams", "teams like red"},
      {"collectible coins", "collectible coins"},
      {"pets", "pet that follows"},
      {"anti-exploit design", "exploiters"},
      {"module classes", "class with a ModuleScript"},
      {"cleaning up connections", "clean up connections"},
      {"global leaderboards", "global leaderboard"},
      {"daily rewards", "daily reward"},
      {"cross-server messages", "between servers"},
      {"teleports", "another place"},
      {"teleport pads", "teleport pad"},
      {"day and night cycles", "day and night"},
      {"animations", "play an animation"},
      {"spinning parts", "spin"},
      {"inventories", "inventory"},
      {"vehicles", "vehicle"},
      {"click and touch detection", "clicks or touches"},
      {"health bars", "health bar"},
      {"a common runtime error", "attempt to index nil"},
      {"the script types", "LocalScript and a ModuleScript"},
      {"tycoons", "tycoon"},
      {"simulators", "simulator"},
      {"projectiles", "projectile"},
      {"main menus", "main menu"},
      {"cutscenes", "cutscene"},
      {"sound", "sounds and background music"},
      {"first-person camera", "first person"},
      {"kill credit", "kill credit"},
      {"name tags", "name tag"},
      {"loading screens", "loading screen"},
  };
  // The table has 49 rows, as many as the recipes pinned above, so a recipe that served two topics
  // would leave another one unnamed.
  std::set<const Recipe*> seen;
  for (const auto& t : topics) {
    const Recipe* r = byQuestion(t[1]);
    ASSERT_TRUE(r) << t[0];
    EXPECT_TRUE(seen.insert(r).second) << t[0];
  }
}

// Typical beginner questions in their own words: which are answered at once, which get the recipe
// note in a later turn, and which get nothing. One-word topics ("a shop", "a sword") share a single
// term with their recipe, which is never enough to answer alone; a trading system or better
// lighting has no recipe.
TEST(RecipeBook, BeginnerQuestions) {
  enum Outcome { kInstant, kNote, kNothing };
  struct Case {
    const char* text;
    Outcome outcome;
    const char* recipe;  // part of the matched recipe's question; empty for none
  };
  const Case cases[] = {
      {"how do i make a double jump in roblox", kInstant, "double jump"},
      {"how to save coins when player leaves roblox", kInstant, "save player data"},
      {"roblox leaderboard script", kNote, "leaderboard"},
      {"how do i make a kill brick in roblox studio", kInstant, "kill brick"},
      {"roblox sprint script shift", kInstant, "sprint"},
      {"how do i make a shop in my roblox game", kNote, "shop"},
      {"how to make a sword in roblox", kNote, "sword"},
      {"roblox gun script that shoots", kInstant, "gun"},
      {"how do i make a door open with e in roblox", kInstant, "door"},
      {"how to make a checkpoint obby roblox", kInstant, "checkpoints"},
      {"how do i make a pet follow me roblox", kInstant, "pet"},
      {"how to make a day night cycle in roblox", kInstant, "day and night"},
      {"roblox how to give a badge when player joins", kInstant, "badge"},
      {"how to make a round system roblox", kNote, "round system"},
      {"my roblox script says attempt to index nil with humanoid", kInstant,
       "attempt to index nil"},
      {"how do i make a main menu roblox", kInstant, "main menu"},
      {"how to make npc follow player roblox", kInstant, "NPC"},
      {"roblox how to play music in my game", kInstant, "music"},
      {"how do i make my roblox game look better with lighting", kNothing, ""},
      {"roblox how do i make a trading system between players", kNothing, ""},
  };
  const RecipeBook& book = recipes();
  // An empty chat gives no context of its own, so the Roblox word has to stand in the question
  // itself for a note to be made.
  Chat chat;
  for (const Case& c : cases) {
    RecipeMatch m = book.match(c.text);
    std::string note = recipeNote(chat, c.text);
    // The instant test comes first because a text that passes it can earn a note as well.
    // instantOK judges the match alone; the length, plain-text and cue checks of instantRecipeFor
    // play no part here.
    Outcome got = instantOK(c.text, m) ? kInstant : note.empty() ? kNothing : kNote;
    EXPECT_EQ(got, c.outcome) << c.text;
    if (*c.recipe) {
      ASSERT_TRUE(m.best.recipe) << c.text;
      EXPECT_NE(m.best.recipe->Q.find(c.recipe), std::string::npos) << c.text;
    }
  }
}

}  // namespace
}  // namespace tavrin
