/*
 * Runs the polling loop against a one-slot channel, and the receiving side against a fake
 * inhibitor whose log shows each hold and release. An atomic flag plays the wish, while a
 * collector thread or the test itself takes the values. Both helper threads end only through their
 * context, so the destructors cancel first and join second.
 */
#include "program/keep_awake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/platform_test_support.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Drains a requests channel into a list, as the keep-awake thread would.
class Collector {
 public:
  explicit Collector(Channel<bool>& ch) : ch_(ch), t_([this] { run(); }) {}
  ~Collector() {
    cancel_.cancel();
    t_.join();
  }
  std::vector<bool> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  void run() {
    while (auto v = ch_.recv(cancel_.ctx)) {
      // Locked only after a value has arrived, so got() is not held up while recv waits.
      std::lock_guard lock(mu_);
      got_.push_back(*v);
    }
  }
  Channel<bool>& ch_;
  WithCancel cancel_ = withCancel(Context::background());
  std::mutex mu_;
  std::vector<bool> got_;  // guarded by mu_
  // Must stay the last member: the thread starts during construction and run() uses the channel,
  // cancel_, mu_ and got_, which have to exist by then.
  std::thread t_;
};

class KeepAwakeLoopTest : public ::testing::Test {
 protected:
  ~KeepAwakeLoopTest() override {
    stop_.cancel();
    if (loop_.joinable()) loop_.join();
  }
  void start() {
    loop_ = std::thread([this] {
      keepAwakeLoop(
          stop_.ctx, [this] { return wanted_.load(); }, ch_, 10ms);
    });
  }
  Channel<bool> ch_{1};
  std::atomic<bool> wanted_{false};
  WithCancel stop_ = withCancel(Context::background());
  std::thread loop_;
};

TEST_F(KeepAwakeLoopTest, SendsOnlyChanges) {
  Collector c(ch_);
  start();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(c.got().empty()) << "not wanted at start: nothing to lift";
  wanted_ = true;
  ASSERT_TRUE(waitUntil([&] { return c.got().size() == 1; }));
  // Five times the 10 ms pace, so a loop that repeated an unchanged value would be caught here.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.got(), std::vector<bool>{true}) << "one request while it stays wanted";
  wanted_ = false;
  ASSERT_TRUE(waitUntil([&] { return c.got().size() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.got(), (std::vector<bool>{true, false}));
}

TEST_F(KeepAwakeLoopTest, FirstCheckRunsAtOnce) {
  wanted_ = true;
  loop_ = std::thread([this] {
    // With an hour between checks, a value that arrives within 2 s can only come from the first
    // one.
    keepAwakeLoop(
        stop_.ctx, [this] { return wanted_.load(); }, ch_, std::chrono::hours(1));
  });
  auto v = ch_.recvUntil(Context::background(), std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(*v);
}

TEST_F(KeepAwakeLoopTest, AChangeThatFindsTheChannelFullIsOfferedAgain) {
  ASSERT_TRUE(ch_.trySend(false));  // a stale value nobody has taken yet
  wanted_ = true;
  start();
  // Several checks find the slot taken meanwhile. Each failed send leaves the loop's last sent
  // value at false, so true still counts as a change once the slot is free.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ch_.tryRecv(), std::optional<bool>(false));
  auto v = ch_.recvUntil(Context::background(), std::chrono::steady_clock::now() + 2s);
  EXPECT_EQ(v, std::optional<bool>(true));
}

TEST_F(SleepInhibitorTest, TheThreadFollowsTheRequests) {
  writeFakeInhibitor();
  Channel<bool> requests(1);
  SleepInhibitor inhibitor;
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([&, ctx = ctx] { runKeepAwake(ctx, requests, inhibitor); });
  ASSERT_TRUE(requests.send(Context::background(), true));
  // Waiting for the log before the next send shows that each value took effect by itself, in
  // order.
  ASSERT_TRUE(waitUntil([&] { return slurp(log()) == "held\n"; }));
  ASSERT_TRUE(requests.send(Context::background(), false));
  ASSERT_TRUE(waitUntil([&] { return slurp(log()) == "held\nreleased\n"; }));
  ASSERT_TRUE(requests.send(Context::background(), true));
  ASSERT_TRUE(waitUntil([&] { return slurp(log()) == "held\nreleased\nheld\n"; }));
  cancel();  // the end of the run drops the inhibitor too
  t.join();
  // The last value sent was true, so the final "released" comes from the release after the receive
  // loop.
  EXPECT_EQ(slurp(log()), "held\nreleased\nheld\nreleased\n");
}

}  // namespace
}  // namespace tavrin
