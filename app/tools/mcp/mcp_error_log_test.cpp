/*
 * Runs lists of writes against a log capped at 10 bytes and compares the current file and its
 * ".old" part. The cases share one path, so each log must first clear what the case before left.
 */
#include "tools/mcp/mcp_error_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

TEST(MCPErrorLog, KeepsTheNewestOutputWithinTwiceTheCap) {
  TempHome home;
  const std::string path = home.outside("mcp-x.log");
  // Gives the first case an old part to remove too.
  writeText(path + ".old", "an earlier run");
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string file, old;
  } cases[] = {
      {"under the cap", {"ab", "cd"}, "abcd", ""},
      {"exactly the cap", {"0123456789"}, "0123456789", ""},
      {"one byte over", {"0123456789", "x"}, "x", "0123456789"},
      {"one write over twice the cap",
       {"0123456789abcdefghijKLM"},
       "KLM",
       "abcdefghij"},
      {"many small writes", {"012345", "6789ab", "cdefgh", "ijklmn"}, "klmn", "abcdefghij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MCPErrorLog log(path, 10);
      EXPECT_EQ(readText(path), "") << "emptied at the start";
      EXPECT_FALSE(std::filesystem::exists(path + ".old")) << "the earlier run's part goes";
      for (const auto& w : c.writes) log.append(w);
      // Read while the log is still open, which works because append flushes.
      EXPECT_EQ(readText(path), c.file) << "readable while the server runs";
    }
    EXPECT_EQ(readText(path), c.file);
    EXPECT_EQ(std::filesystem::exists(path + ".old"), !c.old.empty());
    if (!c.old.empty()) {
      EXPECT_EQ(readText(path + ".old"), c.old);
    }
  }
  // A folder that cannot hold the file: what is written is dropped.
  MCPErrorLog none(home.outside("no-such-folder/mcp-x.log"), 10);
  none.append("lost");
}

}  // namespace
}  // namespace tavrin
