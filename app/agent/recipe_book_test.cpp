// The shipped recipe book: its shape, its code and its matching.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

#include "agent/recipes.h"
#include "chat/chat.h"
#include "http/embedded_files.h"
#include "tools/checks/lua_checks.h"
#include "tools/knowledge.h"

namespace tavrin {
namespace {

// The book's raw text, for checks on lines the parsed recipes do not show. Empty when the file is
// not embedded, which then fails the count of keys lines.
std::string_view bookText() {
  const EmbeddedFile* f = findEmbedded("assets/roblox-recipes.md");
  return f ? f->data() : std::string_view();
}

// First recipe in book order whose question contains part, or null. The pointer leads into the
// shared book.
const Recipe* byQuestion(std::string_view part) {
  for (const Recipe& r : recipes().list) {
    if (r.Q.find(part) != std::string::npos) return &r;
  }
  return nullptr;
}

TEST(RecipeBook, ShapeOfEveryRecipe) {
  const RecipeBook& book = recipes();
  EXPECT_EQ(book.list.size(), 49u);
  // Repeated calls give the same object, so recipes can be compared by address.
  EXPECT_EQ(&book, &recipes());

  // Keys: 11 to 34 words per recipe.
  std::string_view text = bookText();
  int keyLines = 0;
  size_t pos = 0;
  // The leading newline limits hits to the start of a line, and its six characters are skipped to
  // reach the words. On a last line without a newline, end is npos, which also ends the search.
  while ((pos = text.find("\nkeys:", pos)) != std::string_view::npos) {
    size_t end = text.find('\n', pos + 1);
    std::string line(text.substr(pos + 6, end - pos - 6));
    int words = 0;
    bool inWord = false;
    // A word starts where a non-blank follows a blank, so runs of spaces do not count twice.
    for (char c : line) {
      bool blank = c == ' ' || c == '\t';
      if (!blank && !inWord) ++words;
      inWord = !blank;
    }
    EXPECT_GE(words, 11) << line;
    EXPECT_LE(words, 34) << line;
    ++keyLines;
    pos = end;
  }
  EXPECT_EQ(keyLines, static_cast<int>(book.list.size()));

  std::set<std::string> questions;
  for (const Recipe& r : book.list) {
    EXPECT_TRUE(questions.insert(r.Q).second) << r.Q;
    EXPECT_GE(r.A.size(), 510u) << r.Q;
    EXPECT_LE(r.A.size(), 3198u) << r.Q;
    EXPECT_NE(r.A.find("```lua\n"), std::string::npos) << r.Q;
    // The message after << is evaluated only on failure, so [0] is not read from an empty list.
    EXPECT_TRUE(replyCodeProblems(r.A).empty()) << r.Q << ": " << replyCodeProblems(r.A)[0];
  }
}

TEST(RecipeBook, ServicesAndClassesExistInTheDocumentation) {
  const KnowledgeIndex& index = knowledge();
  if (index.docs.empty()) GTEST_SKIP() << "the build carries no documentation corpus";
  std::set<std::string> classes;
  for (const KnowledgeDoc& d : index.docs) {
    if (d.k == "class") classes.insert(d.t);
  }
  // Captures the name in calls such as Instance.new("Part"); names passed in variables are not
  // seen.
  RE2 named(R"re((?:GetService|Instance\.new)\(\s*"([A-Za-z]+)")re");
  for (const Recipe& r : recipes().list) {
    re2::StringPiece in(r.A);
    std::string name;
    // Moves past each match, so the loop ends with the recipe's text.
    while (RE2::FindAndConsume(&in, named, &name)) {
      EXPECT_TRUE(classes.contains(name)) << r.Q << ": " << name;
    }
  }
}

TEST(RecipeBook, EachQuestionFindsItsOwnRecipe) {
  const RecipeBook& book = recipes();
  for (const Recipe& r : book.list) {
    RecipeMatch m = book.match(r.Q);
    // Compares addresses, so an equal copy would not pass.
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
  };
  std::set<const Recipe*> seen;
  for (const auto& t : topics) {
    const Recipe* r = byQuestion(t[1]);
    ASSERT_TRUE(r) << t[0];
    // Fails when two topics lead to the same recipe.
    EXPECT_TRUE(seen.insert(r).second) << t[0];
  }
}

}  // namespace
}  // namespace tavrin
