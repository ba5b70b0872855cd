#include "tools/mcp/mcp_names.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(SafeName, KeepsOnlyToolNameCharacters) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"my server!", "my_server"},
      {"read-file", "read-file"},
      {"a  b..c", "a_b_c"},
      {"__x__", "x"},  // underscores of the name itself are trimmed too
      {"_ a _", "a"},
      {"!!!", ""},
      {"", ""},
      {"Grüße", "Gr_e"},  // each byte of a multi-byte character is unsafe: one run
      {"a/../b", "a_b"},
      {"A_9-z", "A_9-z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safeName(c.in), c.want);
  }
}

}  // namespace
}  // namespace tavrin
