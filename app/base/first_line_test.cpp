/*
 * Checks firstLine on empty text, with and without a line feed, and that a carriage return before
 * it stays.
 */
#include "base/first_line.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(FirstLine, TextUpToTheFirstLineFeed) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""}, {"one", "one"}, {"one\ntwo", "one"}, {"\nrest", ""}, {"a\r\nb", "a\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(firstLine(c.in), c.want);
  }
}

}  // namespace
}  // namespace tavrin
