/*
 * Checks how an end spreads through a tree of contexts, to children but not to parents, and which
 * reason it carries, then how callbacks, values and deadline entries follow it. The last tests
 * cover Channel, whose waits end on an item, a close or a context. Helper threads sleep briefly so
 * that the main thread is likely to be waiting already when the wake-up comes.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenWithReason) {
  auto [parent, cancel] = withCancel(Context());
  auto [child, childCancel] = withCancel(parent);
  EXPECT_FALSE(child.done());
  // Cancelling runs the child's registered callback on this thread before it returns, so the child
  // can be checked without waiting.
  cancel();
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err()->message(), "context canceled");
  childCancel();  // later calls do nothing
  EXPECT_EQ(child.err()->code(), ErrorCode::kCanceled);
}

TEST(Context, DeadlineEndsContextAndChildren) {
  auto [ctx, cancel] = withTimeout(Context(), 30ms);
  // The child takes over the parent's deadline and gets a timer entry of its own. Entries for the
  // same time fire in the order they were added, so the parent ends first and its callback ends
  // the child with the same reason. That is why ctx.err() is already set when the child's wait
  // returns.
  auto [child, c2] = withCancel(ctx);
  EXPECT_TRUE(child.waitUntil(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  EXPECT_EQ(child.err()->message(), "context deadline exceeded");
}

TEST(Context, ChildCancelLeavesParentLive) {
  auto [parent, cancel] = withCancel(Context());
  auto [child, childCancel] = withCancel(parent);
  childCancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
}

TEST(Context, SleepForReturnsEarlyOnCancel) {
  auto [ctx, cancel] = withCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleepFor(ctx, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(sleepFor(Context(), 1ms));
}

TEST(Context, OnDoneRunsOnceAndUnregisters) {
  auto [ctx, cancel] = withCancel(Context());
  std::atomic<int> calls{0};
  auto w1 = ctx.onDone([&] { ++calls; });
  {
    auto w2 = ctx.onDone([&] { calls += 100; });
  }  // dropped before cancel: never runs
  cancel();
  cancel();
  // The sum tells the callbacks apart: 101 would mean the dropped one ran, 2 that the second
  // cancel ran the first one again.
  EXPECT_EQ(calls.load(), 1);
  auto w3 = ctx.onDone([&] { ++calls; });  // already done: runs at once
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, ValuesAreInheritedAndShadowed) {
  // The key is the address, not the number stored there, so a static gives it a fixed identity.
  static const int kKey = 0;
  Context a = withValue(Context(), &kKey, std::make_shared<int>(1));
  auto [b, cancel] = withCancel(a);
  // The new value goes in front of the parent's list and lookup starts at the front, so c finds 2
  // while a and b still find 1.
  Context c = withValue(b, &kKey, std::make_shared<int>(2));
  EXPECT_EQ(*a.valueAs<int>(&kKey), 1);
  EXPECT_EQ(*b.valueAs<int>(&kKey), 1);
  EXPECT_EQ(*c.valueAs<int>(&kKey), 2);
  cancel();
  EXPECT_TRUE(c.done());  // a value child shares its parent's cancellation
  EXPECT_EQ(Context().value(&kKey), nullptr);
}

TEST(Context, DroppingAWatchWaitsForItsRunningCallback) {
  auto [ctx, cancel] = withCancel(Context());
  std::atomic<bool> started{false}, finished{false};
  // Held by pointer so that the test can choose the moment at which the watch is destroyed.
  auto watch = std::make_unique<DoneWatch>(ctx.onDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread t([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  // The loop above waits for the callback to begin; a watch dropped sooner would unregister it,
  // and `finished` would stay false. This reset destroys the DoneWatch, whose destructor waits out
  // the rest of the 50 ms.
  watch.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
  t.join();
}

TEST(Context, ChildOfCancelledParentEndsAtOnce) {
  auto [parent, cancel] = withCancel(Context());
  cancel();
  // Registering with an ended parent runs the callback at once, so the child is already done, with
  // the parent's reason, when withCancel returns.
  auto [child, c2] = withCancel(parent);
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err()->message(), "context canceled");
}

TEST(Context, EndedOrDroppedContextsLeaveNoDeadlineBehind) {
  // The timer is shared by the whole process, so counts are compared with this starting value and
  // not with zero.
  const size_t before = pendingDeadlinesForTest();
  constexpr int kEach = 100;
  {
    std::vector<WithCancel> kept;
    for (int i = 0; i < kEach; ++i) {
      auto [ctx, cancel] = withTimeout(Context(), 1h);
      cancel();                                    // ended long before its deadline
      kept.push_back(withTimeout(Context(), 1h));  // dropped below, never ended
    }
    auto [parent, cancelParent] = withCancel(Context());
    for (int i = 0; i < kEach; ++i) kept.push_back(withTimeout(parent, 1h));
    cancelParent();  // ends the children
    // 300 deadlines were added: 100 cancelled directly, 100 kept live and 100 ended through the
    // parent. Ending a context removes its entry before cancel returns, so at most 100 are left
    // here.
    EXPECT_LE(pendingDeadlinesForTest(), before + kEach) << "only the never-ended ones remain";
  }
  // Leaving the block dropped the last handles, and the destructor of each live state removed its
  // entry.
  EXPECT_LE(pendingDeadlinesForTest(), before);
  // A deadline still fires after all that bookkeeping.
  auto [soon, cancelSoon] = withTimeout(Context(), 10ms);
  EXPECT_TRUE(soon.waitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(soon.err()->message(), "context deadline exceeded");
}

TEST(Channel, TrySendDropsWhenFullAndCloseDrains) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));
  ch.close();
  EXPECT_FALSE(ch.trySend(4));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  // A closed, empty channel answers at once; an open one would block here for good, since the
  // default context does not end.
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, RecvWakesOnCancelAndOnSendFromOtherThread) {
  Channel<int> ch(1);
  auto [ctx, cancel] = withCancel(Context());
  std::thread t([&ch] {
    std::this_thread::sleep_for(10ms);
    ch.trySend(7);
  });
  EXPECT_EQ(ch.recv(ctx), 7);
  t.join();
  std::thread t2([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  // The 7 is gone and the channel is still open, so only the cancel can end this wait.
  EXPECT_EQ(ch.recv(ctx), std::nullopt);
  t2.join();
}

}  // namespace
}  // namespace tavrin
