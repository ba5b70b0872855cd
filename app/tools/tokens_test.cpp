/*
 * Checks the terms that tokens returns, including their order.
 */
#include "tools/tokens.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Tokens, SplitsWordsAndCamelCase) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V want;
  };
  // In the fourth row "x" and "2" go for being one byte long, while "42" stays; how, to, use and
  // the are stop-words.
  const Case cases[] = {
      {"GetAsync", V{"getasync", "get", "async"}},
      {"CFrame", V{"cframe", "frame"}},
      {"UI", V{"ui"}},
      {"How to use the DataStore, x 2 42", V{"datastore", "data", "store", "42"}},
      {"HTMLParser", V{"htmlparser", "html", "parser"}},
      {"Ünïcode straße", V{"ünïcode", "straße"}},
      {"", V{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tokens(c.in), c.want);
  }
}

}  // namespace
}  // namespace tavrin
