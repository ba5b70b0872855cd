#include "tools/mcp/mcp_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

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

TEST(MCPLogFileName, NamesThatSafeNameChangesGetAHashOfTheRealName) {
  EXPECT_EQ(mcpLogFileName("fake"), "mcp-fake.log");
  EXPECT_EQ(mcpLogFileName("my-server_2"), "mcp-my-server_2.log");
  // Names that differ only in the characters safeName drops, and the safe name itself.
  const std::string_view similar[] = {"a b", "a.b", "a/b", "a  b", "_a_b_", "a_b"};
  std::set<std::string> files;
  for (std::string_view name : similar) {
    SCOPED_TRACE(name);
    const std::string file = mcpLogFileName(name);
    files.insert(file);
    if (name == "a_b") {
      EXPECT_EQ(file, "mcp-a_b.log");
      continue;
    }
    ASSERT_EQ(file.size(), std::string("mcp-a_b-12345678.log").size());
    EXPECT_TRUE(file.starts_with("mcp-a_b-") && file.ends_with(".log"));
    EXPECT_EQ(file.substr(8, 8).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(mcpLogFileName(name), file) << "the same name always gives the same file";
  }
  EXPECT_EQ(files.size(), std::size(similar));
  EXPECT_EQ(mcpLogFileName("../../etc").find('/'), std::string::npos);
}

}  // namespace
}  // namespace tavrin
