/*
 * Checks the autostart entry from both ends: the exact text written for awkward paths, and the
 * path read back from text of our own or written by hand. The first tests work on strings or on
 * the running program alone. Those on AutostartFileTest point XDG_CONFIG_HOME or HOME below root()
 * before any call that looks up the entry's place, because autostartFile reads the environment
 * anew on each call.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/platform_test_support.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(Autostart, QuotesExecArguments) {
  // The second column is the text as written in the file: the quoting layer, then every backslash
  // doubled by the string layer.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/usr/bin/tavrin", R"("/usr/bin/tavrin")"},
      {"/opt/My Apps/tavrin", R"("/opt/My Apps/tavrin")"},
      {"/o'k/tavrin", R"("/o'k/tavrin")"},
      {"/a\"b/tavrin", R"("/a\\"b/tavrin")"},
      {"/a$HOME/tavrin", R"("/a\\$HOME/tavrin")"},
      {"/a`x`/tavrin", R"("/a\\`x\\`/tavrin")"},
      {"/a\\b/tavrin", R"("/a\\\\b/tavrin")"},
      {"/100%/tavrin", R"("/100%%/tavrin")"},
      {"/~;|&<>*?#/tavrin", R"("/~;|&<>*?#/tavrin")"},
      {"/Übung/таврин", R"("/Übung/таврин")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto q = quoteExecArg(c.path);
    ASSERT_TRUE(q.has_value()) << q.error().message();
    EXPECT_EQ(*q, c.want);
    // The way back must give the original path, which ties the two functions' escaping rules
    // together. The added option shows that reading stops at the closing quote.
    auto back = execProgram(*q + " --background");
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.path);
  }
}

TEST(Autostart, RefusesControlCharacters) {
  // The string with a zero byte is built with its length of 4, as the literal would otherwise end
  // at that byte.
  for (const std::string& bad : std::vector<std::string>{"/a\nb/tavrin", "/a\rb", "/a\tb",
                                                         std::string("/a\0b", 4), "/a\x7f"}) {
    SCOPED_TRACE(bad);
    auto q = quoteExecArg(bad);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().code(), ErrorCode::kInvalidArgument);
    // The whole entry must be refused as well, so that no text with a broken Exec line can reach
    // the file.
    EXPECT_FALSE(autostartEntry(bad).has_value());
  }
  EXPECT_EQ(quoteExecArg("/a\nb").error().message(), "the path holds a line break");
}

TEST(Autostart, ReadsTheProgramOfAnExecValue) {
  // An absent `want` stands for an error. String escapes are decoded before the quotes are looked
  // at, so \s within quotes becomes a space inside the path, while without quotes it ends the
  // program.
  struct Case {
    std::string exec;
    std::optional<std::string> want;
  } cases[] = {
      {"/usr/bin/tavrin --background", "/usr/bin/tavrin"},
      {"/usr/bin/tavrin", "/usr/bin/tavrin"},
      {"  \"/opt/a b/tavrin\"", "/opt/a b/tavrin"},
      {R"("/opt/a\sb/tavrin" --background)", "/opt/a b/tavrin"},
      {R"(/opt/a\sb/tavrin)", "/opt/a"},  // an unquoted space separates arguments
      {"", std::nullopt},
      {"\"/opt/unterminated", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    auto got = execProgram(c.exec);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(Autostart, OwnExecutableIsThisProgram) {
  std::string exe = ownExecutable();
  ASSERT_FALSE(exe.empty());
  // Compares the files themselves and not the path texts, so it holds whichever name leads to the
  // program.
  EXPECT_TRUE(std::filesystem::equivalent(exe, "/proc/self/exe"));
}

using AutostartFileTest = PlatformTest;

TEST_F(AutostartFileTest, FolderFollowsXdgConfigHome) {
  ::setenv("HOME", (root() / "user").c_str(), 1);
  // An absent value unsets the variable and "" sets it to nothing; both must lead to ~/.config, as
  // must a relative path.
  struct Case {
    std::optional<std::string> xdg;
    std::string want;
  } cases[] = {
      {std::nullopt, (root() / "user/.config/autostart/tavrin.desktop").string()},
      {"", (root() / "user/.config/autostart/tavrin.desktop").string()},
      {"relative/cfg", (root() / "user/.config/autostart/tavrin.desktop").string()},
      {(root() / "cfg").string(), (root() / "cfg/autostart/tavrin.desktop").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    if (c.xdg)
      ::setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(autostartFile(), c.want);
  }
}

TEST_F(AutostartFileTest, WritesReadsBackAndDeletesTheEntry) {
  ::setenv("XDG_CONFIG_HOME", (root() / "cfg").c_str(), 1);
  auto file = root() / "cfg" / "autostart" / "tavrin.desktop";
  // Nothing has been written to this config folder yet, and a missing entry is no value, not an
  // error.
  EXPECT_EQ(autostartExecutable(), std::nullopt);

  ASSERT_TRUE(setAutostart(true).has_value());
  std::string text = slurp(file);
  EXPECT_EQ(text, *autostartEntry(ownExecutable()));
  // The line breaks on both sides pin Exec as a whole line. The expected text is unescaped, so
  // this holds only while the test program's own path has no character that quoteExecArg changes.
  EXPECT_NE(text.find("\nExec=\"" + ownExecutable() + "\" --background\n"), std::string::npos)
      << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n"));
  EXPECT_EQ(autostartExecutable(), ownExecutable());

  ASSERT_TRUE(setAutostart(true).has_value());  // again: unchanged
  // This shows that the text stays the same, not whether the file was written again.
  EXPECT_EQ(slurp(file), text);

  ASSERT_TRUE(setAutostart(false).has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(setAutostart(false).has_value()) << "deleting a missing entry is fine";
  EXPECT_EQ(autostartExecutable(), std::nullopt);
}

// Of the three Exec-like lines, the first is in another group and the second has a language
// suffix. The third counts once the blanks around '=' and the final '\r' are dropped.
TEST_F(AutostartFileTest, ReadsAnEntryWrittenByHand) {
  ::setenv("XDG_CONFIG_HOME", (root() / "cfg").c_str(), 1);
  // The entry doesn't come from setAutostart here, so the folder it would create has to be made
  // first.
  std::filesystem::create_directories(root() / "cfg" / "autostart");
  // The unnamed stream closes at the end of this statement, so the text is on disk before it is
  // read back.
  std::ofstream(root() / "cfg" / "autostart" / "tavrin.desktop")
      << "# comment\n[Other]\nExec=/wrong\n[Desktop Entry]\nName=Tavrin\nExec[de]=/wrong\n"
         "Exec = \"/home/u/My Tavrin/tavrin\" --background\r\n";
  EXPECT_EQ(autostartExecutable(), "/home/u/My Tavrin/tavrin");
}

}  // namespace
}  // namespace tavrin
