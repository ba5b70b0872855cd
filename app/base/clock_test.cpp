/*
 * Reads a TestClock through the same free functions the program uses and compares exact values.
 * Nothing here sleeps, because a test clock in force moves only when told to.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(Clock, ATestClockInForceIsTheTimeUntilItsScopeEnds) {
  TestClock clock(1'900'000'000);
  const auto steadyStart = clock.steady();
  {
    ScopedTestClock use(clock);
    EXPECT_EQ(unixNow(), 1'900'000'000);
    EXPECT_EQ(steadyNow(), steadyStart);
    clock.advance(90s);
    EXPECT_EQ(unixNow(), 1'900'000'090);
    EXPECT_EQ(steadyNow() - steadyStart, 90s);
    clock.setUnix(100);
    EXPECT_EQ(unixNow(), 100);
    EXPECT_EQ(wallNow(), std::chrono::system_clock::from_time_t(100));
    EXPECT_EQ(steadyNow() - steadyStart, 90s);  // the wall time alone was set
  }
  // The system's clocks again.
  EXPECT_GT(unixNow(), 1'700'000'000);
  // The clock keeps its own time after its scope; its 100 also shows that the large value above
  // came from the system.
  EXPECT_EQ(clock.unixSeconds(), 100);
}

TEST(Clock, AStepMovesTheTimeAtEveryMonotonicReading) {
  TestClock clock(1000);
  ScopedTestClock use(clock);
  // Read before setStep, so this reading does not move the clock.
  const auto start = clock.steady();
  clock.setStep(2s);
  EXPECT_EQ(steadyNow() - start, 2s);
  EXPECT_EQ(steadyNow() - start, 4s);
  // The two monotonic readings moved the wall time as well: 1000 + 2 * 2 s.
  EXPECT_EQ(unixNow(), 1004);  // wall readings do not step
  EXPECT_EQ(unixNow(), 1004);
}

TEST(Clock, NestedScopesGiveTheOuterClockBack) {
  TestClock outer(500), inner(700);
  ScopedTestClock a(outer);
  {
    ScopedTestClock b(inner);
    EXPECT_EQ(unixNow(), 700);
  }
  EXPECT_EQ(unixNow(), 500);
}

}  // namespace
}  // namespace tavrin
