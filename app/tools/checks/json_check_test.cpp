/*
 * Checks that checkJSON gives nothing for one valid value and otherwise a single problem with the
 * right line, at any nesting depth and with a message of bounded length.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/checks/code_checks.h"

namespace tavrin {
namespace {

// A number too large is not a syntax error, so it comes without a line, as 0.
TEST(CheckJSON, ChecksTheWholeTextAsOneValue) {
  struct Case {
    std::string name, text;
    int line;  // -1: clean
    std::string start;
  } cases[] = {
      {"object", "{\"a\": [1, 2.5, true, null, \"x\"]}", -1, ""},
      {"scalar at the top", " 42 ", -1, ""},
      {"empty", "", 1,
       "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input"},
      {"trailing data", "{\"a\":1} x", 1,
       "invalid JSON: parse error at line 1, column 9: syntax error while parsing value"},
      {"error on line 3", "{\n\"a\": 1,\n}", 3, "invalid JSON: "},
      {"cut after a line break", "[1,\n", 2, "invalid JSON: "},
      {"invalid UTF-8 in a string", "[\"a\xFF\"]", 1, "invalid JSON: "},
      {"NUL byte", std::string("[1,\0]", 5), 1, "invalid JSON: "},
      {"number too large", "[1e999]", 0, "invalid JSON: number overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkJSON(c.text);
    if (c.line < 0) {
      // at(0) is evaluated only when the expectation fails, that is, when there is a problem to
      // print.
      EXPECT_TRUE(got.empty()) << got.at(0).text();
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].line, c.line);
    EXPECT_TRUE(got[0].msg.starts_with(c.start)) << got[0].msg;
  }
}

TEST(CheckJSON, HandlesDeepNestingWithoutLimit) {
  const size_t depth = 100000;
  EXPECT_TRUE(checkJSON(std::string(depth, '[') + std::string(depth, ']')).empty());
  auto open = checkJSON(std::string(depth, '['));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].line, 1);
}

TEST(CheckJSON, KeepsLongDescriptionsShort) {
  // The control byte is not allowed in a string, so the parser fails with a megabyte already in
  // its token.
  auto got = checkJSON("\"" + std::string(1 << 20, 'a') + "\x01\"");
  ASSERT_EQ(got.size(), 1u);
  // 300 bytes of description plus the "invalid JSON: " prefix and the ellipsis stay well below
  // this.
  EXPECT_LT(got[0].msg.size(), 400u);
}

}  // namespace
}  // namespace tavrin
