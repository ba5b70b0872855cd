/*
 * Checks CachedThreads with real threads and real time: blocked jobs must not hold up later ones,
 * and an idle thread must be used again before it ends. Both tests poll a counter in short sleeps
 * up to a deadline, so a broken pool shows as a failed check and not as an endless loop.
 */
#include "base/cached_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/channel.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CachedThreads, EveryJobRunsAtOnceEvenWhileOthersBlock) {
  CachedThreads threads;
  auto [release, open] = withCancel(Context());
  std::atomic<int> running{0};
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(threads
                    .submit([&running, ctx = release] {
                      ++running;
                      // The 10 s limit outlasts the 5 s poll below, so the count cannot reach 40
                      // by early jobs timing out and making way for later ones.
                      ctx.waitUntil(Clock::now() + 10s);
                    })
                    .has_value());
  }
  // All of them run together: none waits for another to finish.
  auto deadline = Clock::now() + 5s;
  while (running < kJobs && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(running, kJobs);
  open();
}

TEST(CachedThreads, IdleThreadsAreReusedThenEnd) {
  CachedThreads threads(200ms);
  Channel<int> done(100);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(threads.submit([&done, i] { done.trySend(i); }).has_value());
    ASSERT_TRUE(done.recvUntil(Context(), Clock::now() + 5s).has_value());
    // Let the thread reach its idle wait before the next job comes.
    auto deadline = Clock::now() + 5s;
    while (threads.idleCountForTest() < 1 && Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }
  // Each submit after the first found the thread idle, so 20 jobs in a row needed just one.
  EXPECT_EQ(threads.threadCountForTest(), 1u);
  auto deadline = Clock::now() + 3s;
  while (threads.threadCountForTest() > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(threads.threadCountForTest(), 0u);
}

}  // namespace
}  // namespace tavrin
