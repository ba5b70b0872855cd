/*
 * Runs parseFlags over tables of command lines, one for accepted input and one for exact error
 * messages, then checks help and the usage text. The expected strings are compared whole, so
 * rewording a message means changing it here too.
 */
#include "program/flags.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Flags, ParsesTheStandardSyntax) {
  // A row lists the arguments and all three resulting flags, so a flag not mentioned is checked
  // for its default. "0x1f" is 1*16 + 15 = 31, "010" is octal 8, and 3000000000 would not fit in a
  // signed 32-bit integer.
  struct Case {
    std::vector<std::string> args;
    int64_t port;
    bool headless;
    bool background;
  } cases[] = {
      {{}, 8009, false, false},
      {{"-port", "0"}, 0, false, false},
      {{"--port=0"}, 0, false, false},
      {{"-port=9000"}, 9000, false, false},
      {{"--port", "9001"}, 9001, false, false},
      {{"-headless"}, 8009, true, false},
      {{"--headless"}, 8009, true, false},
      {{"-headless", "--headless=false"}, 8009, false, false},
      {{"-headless=T", "-background=1"}, 8009, true, true},
      {{"-port", "-5"}, -5, false, false},
      {{"-port", "0x1f"}, 31, false, false},
      {{"-port", "010"}, 8, false, false},
      {{"-port", "0b1_0"}, 2, false, false},
      {{"-port", "3000000000"}, 3000000000, false, false},
      // The first non-flag argument, or "--", ends the flags.
      {{"-headless", "false", "-port", "1"}, 8009, true, false},
      {{"--", "-port", "1"}, 8009, false, false},
      {{"-", "-port", "1"}, 8009, false, false},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share the same assertions.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagParse r = parseFlags(c.args);
    // The message is evaluated only on failure, when error holds a value.
    ASSERT_FALSE(r.error.has_value()) << *r.error;
    EXPECT_FALSE(r.help);
    EXPECT_EQ(r.flags.port, c.port);
    EXPECT_EQ(r.flags.headless, c.headless);
    EXPECT_EQ(r.flags.background, c.background);
  }
}

TEST(Flags, RejectsUnknownAndIllTypedFlags) {
  // "1_000" fails because underscores need a base prefix; "-port=" has a value, though an empty
  // one, so it doesn't report a missing argument.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "1_000"}, "invalid value \"1_000\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-headless=yes"}, "invalid boolean value \"yes\" for -headless: parse error"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagParse r = parseFlags(c.args);
    // Must stop the test here, as the next line dereferences error.
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, c.error);
  }
}

TEST(Flags, HelpAndUsage) {
  // Both dash forms lead to the same flag names.
  EXPECT_TRUE(parseFlags({"-h"}).help);
  EXPECT_TRUE(parseFlags({"--help"}).help);
  EXPECT_EQ(flagUsage("tavrin"),
            "Usage of tavrin:\n"
            "  -background\n"
            "    \tstart quietly (used at Linux sign-in) to resume Zivudirad\n"
            "  -headless\n"
            "    \tdon't open a window; keep serving until killed\n"
            "  -port int\n"
            "    \tlocal port for the Tavrin UI/API (falls back to a free port) (default 8009)\n");
}

}  // namespace
}  // namespace tavrin
