/*
 * Checks the activity line both as text read back and as events on a turn's stream. The line is
 * process-wide and outlives a test, so each check sets the text it needs first.
 */
#include "agent/upkeep/activity.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "agent/turn.h"
#include "base/clock.h"

namespace tavrin {
namespace {

TEST(Activity, LastWriterWinsAndEmptyClears) {
  setActivity(Context(), "Planning the brand…");
  EXPECT_EQ(currentActivity(), "Planning the brand…");
  setActivity(Context(), "Finishing a drawing first…");
  EXPECT_EQ(currentActivity(), "Finishing a drawing first…");
  setActivity(Context(), "");
  EXPECT_EQ(currentActivity(), "");
}

TEST(Activity, ReachesTheTurnOfTheContext) {
  auto turn = std::make_shared<Turn>(withCancel(Context()), TurnOptions{});
  Context ctx = withTurn(Context(), turn);
  setActivity(ctx, "Drawing 2 of 4…");
  setActivity(ctx, "");
  // Of the three calls, one leaves an event: the empty text is not sent, and this context carries
  // no turn.
  setActivity(Context(), "Elsewhere");
  auto ev = turn->events().tryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(toJSON(*ev), R"({"type":"tool_progress","text":"Drawing 2 of 4…"})");
  EXPECT_FALSE(turn->events().tryRecv());
  // A turn that is gone is not kept alive by the context.
  turn.reset();
  setActivity(ctx, "Later");
}

// The line's age, the context without a turn and the empty text inside a tool call.
TEST(Activity, EdgeCases) {
  TestClock clock;
  // Replaces the clock behind steadyNow for this test, so two minutes pass without waiting.
  ScopedTestClock use(clock);
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string want;
  };
  auto turn = std::make_shared<Turn>(withCancel(Context()), TurnOptions{});
  Context inTool = withTurn(Context(), turn);
  std::vector<Case> cases = {
      {"empty inside a tool call clears and sends nothing",
       [&] {
         setActivity(Context(), "busy");
         setActivity(inTool, "");
       },
       ""},
      {"no turn: the line changes", [&] { setActivity(Context(), "Searching: cats"); },
       "Searching: cats"},
      {"120 s later the text still shows",
       [&] {
         setActivity(Context(), "reading… 25%");
         clock.advance(std::chrono::seconds(120));
       },
       "reading… 25%"},
      {"a moment later it is gone",
       [&] {
         setActivity(Context(), "reading… 25%");
         // The limit is "more than 120 s", so one millisecond separates this case from the one
         // before.
         clock.advance(std::chrono::seconds(120) + std::chrono::milliseconds(1));
       },
       ""},
  };
  // The cases share one line and one clock. Each sets its text anew, so the time advanced by an
  // earlier case doesn't age it.
  for (const auto& c : cases) {
    c.act();
    EXPECT_EQ(currentActivity(), c.want) << c.name;
  }
  // The turn's context was used once, with an empty text, so its stream must still be empty.
  EXPECT_FALSE(turn->events().tryRecv());
  setActivity(Context(), "");
}

}  // namespace
}  // namespace tavrin
