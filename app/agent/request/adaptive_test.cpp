/*
 * Tests the mode choice, the freshness check, the thinking budget and the web search note, mostly
 * through tables of inputs with the expected result. The search tests pass hand-made tool rows to
 * researchWith, so they need neither a network nor the real tool table. Tests that read settings
 * or the measured speed first create a temporary home and initialise the settings. The
 * hanging-search test lets a detached thread outlive the call it belongs to, which is why the
 * state it uses is shared and not on the stack.
 */
#include "agent/request/adaptive.h"

#include <gtest/gtest.h>

#include <chrono>

#include "agent/request/gen_speed.h"
#include "base/channel.h"
#include "store/settings.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

// Joins n copies of the word with single spaces, so n is exactly the word count that adaptiveMode
// sees for a word without spaces.
std::string words(int n, const std::string& word = "apple") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

// The rows sit on both sides of the word limits: 50 plain words pass the limit of 45 and think,
// while "ok" plus 7 words plus "code" makes 9, one too many for the greeting rule.
TEST(AdaptiveMode, ChoosesFromTheWordsAndPatterns) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "fast"},
      {"  \n ", "fast"},
      {"hi there", "fast"},
      {"thanks!", "fast"},
      {"make it blue", "fast"},  // a short command, even though a change follows
      {"why does my datastore script error?", "think"},
      {"think it through: design a system for trading", "deep"},
      {"Explain it step-by-step", "deep"},
      {words(50), "think"},              // long without cues
      {words(19) + " apple?", "think"},  // a 20-word question
      {words(9) + " apple?", "fast"},    // a 10-word question
      {words(199) + " code", "deep"},    // long work
      {words(10000) + " code", "deep"},
      {words(10000), "think"},
      {"ok code", "fast"},                    // a short greeting wins over the work cue
      {"ok " + words(7) + " code", "think"},  // not with more than 8 words
      {"hello, can you fix my bug", "fast"},  // a greeting of 6 words wins over the work cue
      {"what is a good name", "fast"},
      {"```lua\nprint(1)\n```", "think"},
      {"pause", "fast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(adaptiveMode(c.text, false), c.want);
    EXPECT_EQ(adaptiveMode(c.text, true), c.want);  // the lean flag changes nothing
  }
}

// "today" is a fresh cue but has only 5 bytes; with spaces around it the length is taken after
// trimming, so the answer stays false.
TEST(NeedsFresh, CurrentQuestionsButNotCommands) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"what's the latest news on the election", true},
      {"make the latest version of my site blue", false},  // a command
      {"today", false},                                    // under 8 bytes
      {"  today  ", false},
      {"```\nlatest news\n```", false},
      {"tell me a joke please", false},
      {"who won the match yesterday", true},
      {"price of bitcoin", true},
      {"is the 2027 model any good", true},
      {"what happened in 2024", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(needsFresh(c.text), c.want);
  }
}

// Each expected value can be worked by hand. "deep" at 8 tokens a second gives 8 * 60 = 480.
// "think" at 2 gives 50, is raised to 96, and on step 1 is halved to 48. Step 3 halves the ceiling
// of 2048 once, not three times, giving 1024. Modes other than "think" and "deep" get 0, even when
// capped, because the floor is not applied to them.
TEST(ThinkBudget, ScalesWithTheWritingSpeed) {
  struct Case {
    const char* mode;
    bool capped;
    int step;
    double tps;
    int64_t want;
  };
  const Case cases[] = {
      {"think", true, 0, 20, 500},   {"think", true, 0, 2, 96},     {"think", true, 1, 20, 250},
      {"think", false, 0, 20, 6000}, {"think", false, 2, 20, 3000}, {"think", true, 0, 8, 200},
      {"deep", true, 0, 8, 480},     {"deep", false, 0, 8, 16000},  {"deep", false, 1, 8, 8000},
      {"think", true, 0, 1e6, 768},  {"deep", true, 0, 1e6, 2048},  {"think", true, 0, 0, 96},
      {"deep", true, 3, 1e6, 1024},  {"think", true, 1, 2, 48},     {"fast", false, 0, 20, 0},
      {"fast", true, 0, 20, 0},      {"auto", false, 0, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.capped ? " capped" : "") + " step " +
                 std::to_string(c.step) + " at " + std::to_string(c.tps));
    EXPECT_EQ(thinkBudgetAt(c.mode, c.capped, c.step, c.tps), c.want);
  }
}

TEST(ThinkBudget, ReadsTheMeasuredSpeed) {
  TempHome home;
  initSettings();
  // Clears any speed noted earlier in the process, so the first expectation sees the unmeasured
  // default.
  resetGenSpeedForTest();
  EXPECT_EQ(thinkBudget("think", true, 0), 200);  // 8 tokens a second without a measurement
  noteGenTPS(20);
  // 20 tokens a second over 25 seconds gives 500, while the uncapped budget on the next line
  // ignores the speed.
  EXPECT_EQ(thinkBudget("think", true, 0), 500);
  EXPECT_EQ(thinkBudget("think", false, 0), 6000);
  resetGenSpeedForTest();
}

// Builds a tool row around the given function, so a test decides what the search returns, throws
// or waits for.
ToolDef searchRow(std::function<ToolOutcome(const Context&, const Args&)> run) {
  return {"web_search", "search", Json::object(), "net", std::move(run)};
}

TEST(ResearchWith, PutsTheResultsUnderTheHeading) {
  std::string query;
  // Capturing by reference works here because the row answers at once and researchWith waits for
  // that answer before it returns.
  ToolDef row = searchRow([&](const Context&, const Args& a) {
    query = a.str("query");
    return ToolOutcome{"1. Result\n   https://example.test\n", true, std::nullopt};
  });
  const std::string note =
      researchWith(Context(), "  " + std::string(200, 'q') + "  ", row, std::chrono::seconds(5));
  // The 200 letters are trimmed of their spaces first and then cut, so the query holds 140 letters
  // and no blanks.
  EXPECT_EQ(query, std::string(140, 'q'));
  EXPECT_EQ(note,
            "## Fresh web results for this request (use them; cite the links you used under "
            "\"Sources:\")\n1. Result\n   https://example.test\n");
}

TEST(ResearchWith, CutsALongResult) {
  ToolDef row = searchRow([](const Context&, const Args&) {
    return ToolOutcome{std::string(1 << 20, 'r'), true, std::nullopt};
  });
  const std::string note = researchWith(Context(), "latest news", row, std::chrono::seconds(5));
  // The result has 1048576 bytes; 3200 are kept and the marker reports the other 1045376. The
  // marker comes on top of the 3200.
  EXPECT_TRUE(note.ends_with(std::string(3200, 'r') + "\n…[truncated 1045376 chars]"));
  EXPECT_TRUE(note.starts_with("## Fresh web results"));
}

// A failed outcome, a blank one and an empty one all end in no note, as does a row that throws.
TEST(ResearchWith, FailuresGiveNoNote) {
  const ToolOutcome outcomes[] = {{"error: offline", false, std::nullopt},
                                  {"  \n ", true, std::nullopt},
                                  {"", true, std::nullopt}};
  for (const ToolOutcome& o : outcomes) {
    SCOPED_TRACE(o.text);
    // The outcome is captured by value, so the row does not depend on the loop variable.
    ToolDef row = searchRow([o](const Context&, const Args&) { return o; });
    EXPECT_EQ(researchWith(Context(), "latest news", row, std::chrono::seconds(5)), "");
  }
  ToolDef throwing = searchRow(
      [](const Context&, const Args&) -> ToolOutcome { throw std::runtime_error("boom"); });
  EXPECT_EQ(researchWith(Context(), "latest news", throwing, std::chrono::seconds(5)), "");
}

TEST(ResearchWith, AHangingSearchEndsAtTheLimit) {
  // One row heeds its context, the other ignores it until the test lets it go.
  auto release = std::make_shared<Channel<int>>(1);
  // Would wait an hour unless its context ends first, so a quick return shows that the limit
  // reached the row.
  ToolDef heeding = searchRow([](const Context& ctx, const Args&) {
    ctx.waitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1));
    return ToolOutcome{"late results", true, std::nullopt};
  });
  // Holds its own reference to the channel, since its thread is still blocked in recv when
  // researchWith has given up.
  ToolDef deaf = searchRow([release](const Context&, const Args&) {
    release->recv();
    return ToolOutcome{"late results", true, std::nullopt};
  });
  EXPECT_EQ(researchWith(Context(), "latest news", heeding, std::chrono::milliseconds(50)), "");
  EXPECT_EQ(researchWith(Context(), "latest news", deaf, std::chrono::milliseconds(50)), "");
  // Closing the channel wakes the blocked thread so that it can finish.
  release->close();
  // A stopped turn ends the search at once.
  WithCancel stopped = withCancel(Context());
  stopped.cancel();
  // The context is already cancelled, so the 60-second limit plays no part in how long this takes.
  EXPECT_EQ(researchWith(stopped.ctx, "latest news", heeding, std::chrono::seconds(60)), "");
}

// With internet tools switched off, autoResearch finds no active search row and returns before any
// search starts.
TEST(AutoResearch, NeedsInternetToolsAndASearchRow) {
  TempHome home;
  initSettings();
  updateSettings([](Settings& s) { s.internet_tools = false; });
  EXPECT_EQ(autoResearch(Context(), "latest news"), "");
}

}  // namespace
}  // namespace tavrin
