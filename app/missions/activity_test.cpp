/*
 * Checks how activity texts replace one another. The line is shared by the whole process, so a
 * test has to set its own text before reading it back.
 */
#include "missions/activity.h"

#include <gtest/gtest.h>

#include "agent/turn.h"

namespace tavrin {
namespace {

TEST(Activity, LastWriterWinsAndEmptyClears) {
  setActivity(Context(), "Planning the brand…");
  EXPECT_EQ(currentActivity(), "Planning the brand…");
  setActivity(Context(), "Finishing a drawing first…");
  EXPECT_EQ(currentActivity(), "Finishing a drawing first…");
  // The empty text is stored like any other; it reads the same as a line that was never set or has
  // expired.
  setActivity(Context(), "");
  EXPECT_EQ(currentActivity(), "");
}

TEST(Activity, ReachesTheTurnOfTheContext) {
  auto turn = std::make_shared<Turn>(withCancel(Context()), TurnOptions{});
  Context ctx = withTurn(Context(), turn);
  setActivity(ctx, "Drawing 2 of 4…");
  setActivity(ctx, "");
  setActivity(Context(), "Elsewhere");
  auto ev = turn->events().tryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(toJSON(*ev), R"({"type":"tool_progress","text":"Drawing 2 of 4…"})");
  EXPECT_FALSE(turn->events().tryRecv());
  // A turn that is gone is not kept alive by the context.
  turn.reset();
  setActivity(ctx, "Later");
}

}  // namespace
}  // namespace tavrin
