#include "tools/docs/tokens.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Tokens, SplitsWordsAndCamelCase) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V want;
  };
  const Case cases[] = {
      {"GetAsync", V{"getasync", "get", "async"}},
      {"CFrame", V{"cframe", "frame"}},
      {"UI", V{"ui"}},
      {"HTTPService", V{"httpservice", "http", "service"}},
      {"how do I use the Players", V{"players"}},
      {"How to use the DataStore, x 2 42", V{"datastore", "data", "store", "42"}},
      {"HTMLParser", V{"htmlparser", "html", "parser"}},
      // One run: letters of any script; no upper-case letter, so no parts.
      {"über日本語", V{"über日本語"}},
      // A byte that is not UTF-8 separates runs, like a blank.
      {"alpha\xff"
       "beta",
       V{"alpha", "beta"}},
      {"alpha\xc3", V{"alpha"}},
      {"Ünïcode STRASSE straße", V{"ünïcode", "strasse", "straße"}},
      // Digits neither cut nor count as lower case; parts under 3 bytes and stop words are dropped.
      {"Vector3int16 UDim2 Vector2D", V{"vector3int16", "udim2", "dim2", "vector2d"}},
      {"IsA GetTheThing ToString", V{"isa", "getthething", "get", "thing", "tostring", "string"}},
      {"a I é 1 ab", V{"é", "ab"}},
      // Lower-cased code point by code point (simple mapping).
      {"ΣΟΦΊΑ", V{"σοφία"}},
      {"", V{}},
      {"....:::  \t\n", V{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tokens(c.in), c.want);
  }
}

TEST(Tokens, StopWords) {
  EXPECT_EQ(stopWords().size(), 24u);
  EXPECT_TRUE(isStopWord("using"));
  EXPECT_FALSE(isStopWord("Using"));
  // Words are compared lower-cased.
  EXPECT_TRUE(tokens("The OF using USE").empty());
}

}  // namespace
}  // namespace tavrin
