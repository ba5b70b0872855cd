#include "agent/request/loop_guard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavrin {
namespace {

// `n` different substantive lines of about 50 bytes, named by `tag`.
std::string lines(const std::string& tag, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    out += fmt::format("{} point {:02} explains how the widget turns around.\n", tag, i);
  }
  return out;
}

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LoopGuard, NormalisesCaseAndSpacing) {
  EXPECT_EQ(normLoopLine("  Hello   WORLD\tAgain "), "hello world again");
  EXPECT_EQ(normLoopLine("ÉTÉ  Été"), "été été");
  // Lines that differ only in case or spacing repeat each other.
  std::string text = lines("A", 1, 14);
  for (int i = 1; i <= 14; ++i) {
    text += fmt::format("A  POINT {:02} explains how the   widget turns around.\n", i);
  }
  EXPECT_GT(firstRepeatLine(text).start, 0u);
}

TEST(LoopGuard, CountsOnlySubstantiveLines) {
  auto got =
      substantiveLines("short line\n  exactly 14 byte \n```lua fenced block\nfourteen bytes");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "exactly 14 byte");
  EXPECT_EQ(got[0].pos, 11u);
  EXPECT_EQ(got[1].text, "fourteen bytes");
}

TEST(LoopGuard, CutsOnlyAtTheThresholds) {
  const std::string signOff = "Let me know if you need anything else.\n";
  const std::string plainEnd = "That covers the main points of the plan.\n";
  const std::string answer = lines("A", 1, 14);
  const std::string same = "The very same line comes out over and over again.\n";
  struct Case {
    std::string name;
    std::string text;
    size_t want;  // 0: no cut
  } cases[] = {
      // The model finished and started its answer again right after signing off.
      {"restart after sign-off", answer + signOff + answer, answer.size() + signOff.size() - 1},
      {"restart without sign-off", answer + plainEnd + answer, 0},
      // Without a sign-off, 8 of the last 16 lines must occur 3 or more times.
      {"heavy loop", answer + times(same, 20), answer.size() + same.size() - 1},
      // 23 substantive lines are too few, however repetitive; short and fence lines don't count.
      {"23 lines", lines("A", 1, 4) + times(same + "ok\nok\nok\nok\n```\n", 19), 0},
      {"24 lines", lines("A", 1, 4) + times(same + "ok\nok\nok\nok\n```\n", 20),
       lines("A", 1, 4).size() + same.size() + 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.text.size(), 1400u);
    EXPECT_EQ(loopCut(c.text), c.want);
  }
  // Below 1400 bytes nothing is cut.
  std::string small = lines("A", 1, 4) + times(same, 40);
  small.resize(1399);
  EXPECT_EQ(loopCut(small), 0u);
  small += "x";
  EXPECT_GT(loopCut(small), 0u);
}

TEST(LoopGuard, NeedsTenRepeatsInTheLastSixteenLines) {
  // Eight plain lines, then X1..X5 twice; the last 16 lines hold new lines and the repeats.
  const std::string head = lines("D", 1, 8) + times(lines("X", 1, 5), 2);
  const std::string ten = head + lines("N", 1, 6) + lines("X", 1, 5) + lines("X", 1, 5);
  const std::string nine = head + lines("N", 1, 7) + lines("X", 1, 5) + lines("X", 1, 4);
  RepeatStart r = firstRepeatLine(ten);
  EXPECT_EQ(r.start, (head + lines("N", 1, 6)).size());
  EXPECT_EQ(r.heavy, 10);
  EXPECT_GT(loopCut(ten), 0u);
  EXPECT_EQ(firstRepeatLine(nine).start, 0u);
  EXPECT_EQ(loopCut(nine), 0u);
}

TEST(LoopGuard, TrimKeepsNoOpenBlockNorDanglingLeadIn) {
  const std::string intro = lines("A", 1, 5);  // over 200 bytes
  const std::string body = intro.substr(0, intro.size() - 1);
  struct Case {
    std::string name;
    std::string before;  // the text before the cut
    size_t want;
  } cases[] = {
      {"plain", intro, body.size()},
      {"open code block", intro + "```lua\nlocal x = 1\n", body.size()},
      {"closed code block kept", intro + "```\nx = 1\n```\n", (intro + "```\nx = 1\n```").size()},
      {"heading and colon", intro + "## Summary\nThe steps are:\n", body.size()},
      {"bold colon", intro + "**Steps:**\n", body.size()},
      {"third lead-in kept", intro + "### A\n## Summary\nThe steps are:\n",
       (intro + "### A").size()},
      {"too little left", "Short intro.\nThe steps are:\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.before + "repeated stuff\nrepeated stuff\n";
    EXPECT_EQ(trimLoop(text, c.before.size()), c.want);
  }
  EXPECT_EQ(trimLoop(intro, 0), 0u);
  EXPECT_EQ(trimLoop(intro, intro.size() + 1), 0u);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A watch fed a growing answer gives, at every prefix, what a fresh check of that prefix gives:
// texts that loop after a sign-off, loop heavily, never loop, and hold fences and long lines.
TEST(LoopWatch, AgreesWithLoopCutOnEveryPrefix) {
  std::string intro;
  for (int i = 0; i < 40; ++i) intro += "Step " + std::to_string(i) + " of the plan goes here.\n";
  std::string signOffLoop = intro + "Let me know if you want more!\n";
  for (int i = 0; i < 30; ++i) signOffLoop += "Here is the answer again for you.\n";
  std::string heavyLoop = intro;
  for (int i = 0; i < 40; ++i)
    heavyLoop += (i % 2 ? "Alpha line repeats here\n" : "Beta LINE   repeats here\n");
  std::string noLoop = "```lua\n" + intro + "```\n" + std::string(3000, 'x') + "\n" + intro;
  unsigned seed = 7;
  std::string mixed;
  // A long last line that grows past every earlier one, then repeats as lines again.
  std::string longTail = intro + std::string(2000, 'a') + "\n" + std::string(2000, 'A') + "\n";
  for (int i = 0; i < 400; ++i) {
    seed = seed * 1103515245 + 12345;
    mixed += "words number " + std::to_string((seed >> 16) % 12) + " and more\n";
  }
  struct Case {
    const std::string& text;
    bool loops;
  } cases[] = {
      {signOffLoop, true}, {heavyLoop, true}, {noLoop, false}, {mixed, false}, {longTail, false}};
  for (const Case& c : cases) {
    const std::string& text = c.text;
    LoopWatch watch;
    bool cut = false;
    for (size_t end = 1; end <= text.size() && !cut; end += 37) {
      std::string_view prefix(text.data(), end);
      size_t want = loopCut(prefix);
      ASSERT_EQ(watch.check(prefix), want) << "at " << end;
      cut = want > 0;
    }
    EXPECT_EQ(cut, c.loops);
  }
}

}  // namespace
}  // namespace tavrin
