// Replays the inputs that once failed a fuzz target (tests/fuzz/regressions/<target>/), with the
// same checks the targets make.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "tests/fuzz/fuzz_checks.h"
#include "tests/support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

TEST(FuzzRegressions, KeptInputsPassEveryCheck) {
  TempDir empty;
  const std::map<std::string, std::function<std::string(std::string_view)>> targets = {
      {"check_js", fuzz::checkJSFault},
      {"check_css", fuzz::checkCSSFault},
      {"check_html", [&](std::string_view t) { return fuzz::checkHTMLFault(t, empty.path()); }},
      {"check_lua", fuzz::checkLuaFault},
      {"lint_luau", fuzz::lintLuauFault},
      {"strip_lua_noise", fuzz::stripLuaNoiseFault},
      {"reply_code_problems", fuzz::replyCodeProblemsFault},
  };
  const fs::path root = fs::path(TAVRIN_TEST_SOURCE_DIR) / "tests" / "fuzz" / "regressions";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  size_t inputs = 0;
  // The other targets' folders are replayed by their own ctest tests (tests/fuzz).
  for (const auto& [name, fault] : targets) {
    if (!fs::is_directory(root / name)) continue;
    for (const auto& file : fs::directory_iterator(root / name)) {
      SCOPED_TRACE(file.path().string());
      std::ifstream in(file.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      EXPECT_EQ(fault(bytes.str()), "");
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 0u);
}

// The facts the targets check hold on the hostile inputs they might take long to find.
TEST(FuzzRegressions, HostileInputsPassEveryCheck) {
  TempDir empty;
  const std::string inputs[] = {
      std::string(100000, '('),
      std::string(100000, ')'),
      "`${`${`${`${`${`${`${",
      std::string("a\0b\xFF\xFE\n\"", 7),
      "\\\"\\\n\\\"\\\n\\\"\\\n\\\"\\\n\\\"\\\n\\\"\\\n",
      "x = /[/",
      "--[==[ never",
      "```lua\nwhile true do\n```\n```lua\nend end end end end end end\n```",
      "<script><script></script>\n<a href=\"a\"><a href=\"b\"><a href=\"c\"><a href=\"d\">",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.substr(0, 40));
    EXPECT_EQ(fuzz::checkJSFault(in), "");
    EXPECT_EQ(fuzz::checkCSSFault(in), "");
    EXPECT_EQ(fuzz::checkHTMLFault(in, empty.path()), "");
    EXPECT_EQ(fuzz::checkJSONFault(in), "");
    EXPECT_EQ(fuzz::checkLuaFault(in), "");
    EXPECT_EQ(fuzz::lintLuauFault(in), "");
    EXPECT_EQ(fuzz::stripLuaNoiseFault(in), "");
    EXPECT_EQ(fuzz::replyCodeProblemsFault(in), "");
  }
}

}  // namespace
}  // namespace tavrin
