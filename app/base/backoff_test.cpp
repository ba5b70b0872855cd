/*
 * Checks the pause table by itself, then walks one Backoff through two rows of failures on a test
 * clock, so hours pass without waiting.
 */
#include "base/backoff.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, PausesDoubleFromAQuarterHourToSixHours) {
  // Six failures are the first to hit the ceiling; two billion would overflow if the doubling did
  // not stop there.
  const struct {
    int fails;
    std::chrono::seconds pause;
  } cases[] = {{0, 15min}, {1, 15min}, {2, 30min}, {3, 1h},    {4, 2h},
               {5, 4h},    {6, 6h},    {7, 6h},    {1000, 6h}, {2'000'000'000, 6h}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fails);
    EXPECT_EQ(Backoff::pauseAfter(c.fails), c.pause);
  }
}

TEST(Backoff, WaitsOutEachPauseAndASuccessEndsTheRow) {
  TestClock clock(1'900'000'000);
  ScopedTestClock use(clock);
  Backoff b;
  EXPECT_TRUE(b.due());
  EXPECT_TRUE(b.failed());  // the first of a row: the one to log
  EXPECT_FALSE(b.due());
  // One second short, then the exact end: the moment the pause runs out already counts as due.
  clock.advance(15min - 1s);
  EXPECT_FALSE(b.due());
  clock.advance(1s);
  EXPECT_TRUE(b.due());
  EXPECT_FALSE(b.failed());
  // The second pause runs from this failure, not from the first.
  clock.advance(30min - 1s);
  EXPECT_FALSE(b.due());
  clock.advance(1s);
  EXPECT_TRUE(b.due());
  EXPECT_EQ(b.failures(), 2);

  b.succeeded();
  EXPECT_TRUE(b.due());
  EXPECT_EQ(b.failures(), 0);
  EXPECT_TRUE(b.failed());  // a new row starts at the first pause again
  clock.advance(15min);
  EXPECT_TRUE(b.due());
}

}  // namespace
}  // namespace tavrin
