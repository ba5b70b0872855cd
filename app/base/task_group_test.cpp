/*
 * Exercises TaskGroup with real threads: cancelling, closing with and without a limit, and a task
 * that throws. Results come back through atomics, read once the group counts no task running. That
 * order works because the count drops only after a task's function has ended.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, CancelEndsTheTasksUnderWayAndLaterOnesRunAfresh) {
  TaskGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.start("wait", [&](const Context& ctx) {
      ctx.waitUntil(SteadyTime::max());
      ++ended;
    }));
  }
  EXPECT_TRUE(waitUntil([&] { return group.running() == 3; }));
  group.cancel();
  EXPECT_TRUE(waitUntil([&] { return group.running() == 0; }));
  EXPECT_EQ(ended.load(), 3);

  std::atomic<bool> fresh{false};
  ASSERT_TRUE(group.start("after", [&](const Context& ctx) { fresh = !ctx.done(); }));
  EXPECT_TRUE(waitUntil([&] { return group.running() == 0; }));
  EXPECT_TRUE(fresh.load());
}

TEST(TaskGroup, CloseJoinsAndRefusesNewTasks) {
  TaskGroup group;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(group.start("slow", [&](const Context& ctx) {
    ctx.waitUntil(SteadyTime::max());
    sleepFor(Context(), 50ms);  // a task that takes a moment to wind down is waited for
    finished = true;
  }));
  EXPECT_TRUE(group.close(-1ms));
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(group.start("late", [](const Context&) { ADD_FAILURE() << "ran after close"; }));
  EXPECT_EQ(group.running(), 0);
}

TEST(TaskGroup, CloseGivesUpOnATaskThatDoesNotEnd) {
  auto* group = new TaskGroup();
  std::atomic<bool> release{false};
  ASSERT_TRUE(group->start("stuck", [&](const Context&) {
    while (!release.load()) sleepFor(Context(), 5ms);
  }));
  // The task ignores its context, so only the 50 ms limit ends this wait; the group has to stay
  // alive until the second close returns true.
  EXPECT_FALSE(group->close(50ms));
  release = true;
  EXPECT_TRUE(group->close(-1ms));
  delete group;
}

// A close without a limit returns only if the count also falls after a throw, so a missed
// decrement would hang here instead of failing.
TEST(TaskGroup, AThrowingTaskIsCounted) {
  TaskGroup group;
  ASSERT_TRUE(group.start("boom", [](const Context&) { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(group.close(-1ms));
}

}  // namespace
}  // namespace tavrin
