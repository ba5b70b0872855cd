#include "runtime/gate/brain_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/engine/engine.h"
#include "runtime/image_swap.h"
#include "runtime/runtime_hooks.h"
#include "runtime/setup_progress.h"
#include "store/settings.h"
#include "tests/support/engine_fixtures.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::mutex gActivityMu;
std::string gActivity;  // guarded by gActivityMu: the last text the gate showed

std::string lastActivity() {
  std::lock_guard lock(gActivityMu);
  return gActivity;
}

class BrainGate : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    chatEngine().setHardwareForTest(testHardware());
    EnginePace pace = enginePace();
    pace.usePoll = 20ms;
    pace.ensurePoll = 20ms;
    pace.asideLoadPoll = 20ms;
    pace.asideLockPoll = 20ms;
    pace.kickError = 300ms;
    pace.kickStopped = 2000ms;
    pace.retrySleeps = {0ms, 50ms, 50ms, 50ms, 50ms};
    setEnginePace(pace);
    exe_ = script("fake.sh", "exec '" + fakeEngine() + "' \"$@\" --load-ms 100");
    ::setenv("TAVRIN_ENGINE_BIN", exe_.c_str(), 1);
    resetBrainKickForTest();
    setRuntimeHooks({.brainActivity = [](const Context&, const std::string& text) {
      std::lock_guard lock(gActivityMu);
      gActivity = text;
    }});
  }
  void TearDown() override {
    EXPECT_TRUE(waitUntil([] { return brainStarting().load() == 0; }, 30s));
    if (imageEngine().isSwapped()) {
      imageEngine().stop();
      EXPECT_TRUE(waitUntil([] { return brainStarting().load() == 0; }, 30s));
    }
    while (imageEngine().swapView().busy > 0) imageEngine().end();
    setupProgress().set([](ProgressState& p) { p.running = false; });
    chatEngine().Stop();
    chatEngine().setStatus("stopped", "");
    setRuntimeHooks({});
    EngineTest::TearDown();
  }

  // Starts the shared engine and waits for "ready".
  void startEngine() {
    auto r = chatEngine().Start(Context());
    ASSERT_TRUE(r) << r.error().message();
  }
  // When the fake server script first ran (within 20 ms), or nothing after `limit`.
  std::optional<Clock::time_point> firstSpawn(std::chrono::milliseconds limit) {
    if (!waitUntil([&] { return !pids(exe_).empty(); }, limit)) return std::nullopt;
    return Clock::now();
  }

  std::string exe_;
};

TEST_F(BrainGate, TwoWaitersCauseOneStart) {
  chatEngine().setStatus("error", "Couldn't start the engine: earlier failure");
  std::optional<Result<void>> a, b;
  std::thread t1([&] { a = ensureBrain(Context()); });
  std::thread t2([&] { b = ensureBrain(Context()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && *a) << (a && !*a ? a->error().message() : "");
  ASSERT_TRUE(b && *b) << (b && !*b ? b->error().message() : "");
  EXPECT_EQ(pids(exe_).size(), 1u);
  EXPECT_EQ(engineStatus(), "ready");
}

TEST_F(BrainGate, HolderDelaysStepAsideAndNewUsersWaitBehindIt) {
  startEngine();
  auto holder = brainUse(Context());
  ASSERT_TRUE(holder) << holder.error().message();
  const std::string url = holder->url();

  std::optional<Result<void>> aside;
  std::thread drawing([&] { aside = brainStepAside(Context()); });
  ASSERT_TRUE(waitUntil([] { return lastActivity() == "Finishing a reply before drawing…"; }));
  EXPECT_TRUE(imageEngine().swapping.load());
  EXPECT_EQ(engineStatus(), "ready");

  // A drawing is in flight, so the chat that arrives now waits for it to end.
  imageEngine().begin();
  std::optional<Result<BrainUse>> later;
  std::thread chat([&] { later = brainUse(Context()); });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(aside.has_value());
  EXPECT_FALSE(later.has_value());

  holder->release();
  drawing.join();
  ASSERT_TRUE(aside.has_value());
  ASSERT_TRUE(*aside) << aside->error().message();
  Json snap = chatEngine().snapshot();
  EXPECT_EQ(snap["status"], "stopped");
  EXPECT_EQ(snap["message"], "Resting while Tavrin draws 🎨");
  EXPECT_TRUE(imageEngine().isSwapped());
  EXPECT_FALSE(imageEngine().swapping.load());
  EXPECT_EQ(chatEngine().baseURL(), "");

  EXPECT_TRUE(waitUntil([] { return lastActivity() == "Finishing a drawing first…"; }));
  EXPECT_FALSE(later.has_value());

  // The drawing ends: the waiting chat brings the brain back and gets it.
  imageEngine().end();
  chat.join();
  ASSERT_TRUE(later.has_value());
  ASSERT_TRUE(*later) << later->error().message();
  EXPECT_FALSE((*later)->url().empty());
  EXPECT_FALSE(imageEngine().isSwapped());
  EXPECT_EQ(pids(exe_).size(), 2u);
}

TEST_F(BrainGate, StepAsideWaitsForALoadingBrain) {
  brainStarting().store(1);
  std::optional<Result<void>> aside;
  std::thread drawing([&] { aside = brainStepAside(Context()); });
  ASSERT_TRUE(waitUntil(
      [] { return lastActivity() == "Waiting for the brain to finish loading before drawing…"; }));
  EXPECT_FALSE(aside.has_value());
  brainStarting().store(0);
  drawing.join();
  ASSERT_TRUE(aside && *aside);
  EXPECT_TRUE(imageEngine().isSwapped());
  EXPECT_EQ(chatEngine().snapshot()["message"], "Resting while Tavrin draws 🎨");
}

TEST_F(BrainGate, StepAsideGivesUpWhileRepliesHoldTheBrain) {
  EnginePace pace = enginePace();
  pace.asideDeadline = 300ms;
  setEnginePace(pace);
  ASSERT_TRUE(brainLock().lockShared(Context()));
  auto r = brainStepAside(Context());
  brainLock().unlockShared();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Tavrin was busy thinking the whole time — try the drawing again in a moment");
  EXPECT_FALSE(imageEngine().swapping.load());
  EXPECT_FALSE(imageEngine().isSwapped());
}

TEST_F(BrainGate, FailedBrainRestartsAfterTheShortDelayStoppedOnlyAfterTheLongOne) {
  struct Case {
    const char* status;
    std::chrono::milliseconds notBefore, notAfter;
  };
  const Case cases[] = {{"error", 300ms, 2000ms}, {"stopped", 2000ms, 20000ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::filesystem::remove(exe_ + ".pids");
    chatEngine().Stop();
    chatEngine().setStatus(c.status, "");
    auto t0 = Clock::now();
    std::optional<Result<void>> r;
    std::thread waiter([&] { r = ensureBrain(Context()); });
    auto spawned = firstSpawn(25s);
    waiter.join();
    ASSERT_TRUE(spawned.has_value());
    EXPECT_GE(*spawned - t0, c.notBefore);
    EXPECT_LT(*spawned - t0, c.notAfter);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(engineStatus(), "ready");
    EXPECT_TRUE(waitUntil([] { return brainStarting().load() == 0; }));
  }
}

TEST_F(BrainGate, NothingIsRestartedBeforeSetupIsDone) {
  updateSettings([](Settings& s) { s.setup_done = false; });
  EnginePace pace = enginePace();
  pace.ensureDeadline = 600ms;
  setEnginePace(pace);
  chatEngine().setStatus("error", "");
  auto r = ensureBrain(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the brain didn't come back in time");
  EXPECT_TRUE(pids(exe_).empty());
}

TEST_F(BrainGate, OutsideServerIsHandedOutAtOnce) {
  ::setenv("TAVRIN_ENGINE_URL", "http://127.0.0.1:9", 1);
  chatEngine().setStatus("error", "");
  auto t0 = Clock::now();
  auto use = brainUse(Context());
  ASSERT_TRUE(use) << use.error().message();
  EXPECT_EQ(use->url(), "http://127.0.0.1:9");
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(pids(exe_).empty());
}

TEST_F(BrainGate, CancelledWhileWaitingInBrainUseHoldsNothing) {
  updateSettings([](Settings& s) { s.setup_done = false; });
  auto [ctx, cancel] = withCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto use = brainUse(ctx);
  canceller.join();
  ASSERT_FALSE(use);
  EXPECT_TRUE(use.error().is(ErrorCode::kCanceled));
  ASSERT_TRUE(brainLock().tryLock());
  brainLock().unlock();
}

TEST_F(BrainGate, MissionKickRestartsAFailedBrainOncePerPeriod) {
  chatEngine().setStatus("error", "");
  maybeKickBrain();
  ASSERT_TRUE(waitUntil([] { return engineStatus() == "ready" && brainStarting().load() == 0; }));
  chatEngine().Stop();
  chatEngine().setStatus("error", "");
  maybeKickBrain();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(brainStarting().load(), 0);
  EXPECT_EQ(engineStatus(), "error");
  EXPECT_EQ(pids(exe_).size(), 1u);
}

// Between the step-aside and the drawing's begin() the memory is the drawing's: a chat waits,
// and the brain comes back once the drawing has ended.
TEST_F(BrainGate, AStepAsideHoldsTheMemoryUntilTheDrawingBegins) {
  startEngine();
  ASSERT_TRUE(brainStepAside(Context()));
  {
    std::lock_guard lock(gActivityMu);
    gActivity.clear();
  }
  std::optional<Result<void>> waited;
  std::thread chat([&] { waited = ensureBrain(Context()); });
  ASSERT_TRUE(waitUntil([] { return lastActivity() == "Finishing a drawing first…"; }));
  EXPECT_TRUE(imageEngine().isSwapped());
  EXPECT_EQ(brainStarting().load(), 0);
  EXPECT_EQ(pids(exe_).size(), 1u);
  imageEngine().begin();
  imageEngine().end();
  chat.join();
  ASSERT_TRUE(waited && *waited) << (waited && !*waited ? waited->error().message() : "");
  EXPECT_FALSE(imageEngine().isSwapped());
  EXPECT_EQ(pids(exe_).size(), 2u);
}

// While a drawing holds the memory, or is taking it over, nothing starts the server: not a start
// of its own, not the mission worker's kick.
TEST_F(BrainGate, NothingStartsTheBrainDuringASwap) {
  chatEngine().setStatus("error", "");
  imageEngine().swapping.store(true);
  maybeKickBrain();
  EXPECT_EQ(brainStarting().load(), 0);
  imageEngine().swapping.store(false);

  imageEngine().markSwapped();
  imageEngine().begin();
  maybeKickBrain();
  EXPECT_EQ(brainStarting().load(), 0);
  auto r = chatEngine().Start(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorCode::kConflict)) << r.error().message();
  EXPECT_TRUE(pids(exe_).empty());
  imageEngine().end();
  imageEngine().stop();  // the drawing is over: it brings the brain back
  ASSERT_TRUE(waitUntil([] { return engineStatus() == "ready" && brainStarting().load() == 0; }));
  EXPECT_EQ(pids(exe_).size(), 1u);
}

TEST_F(BrainGate, StartWithRetryRetriesAndRespectsSetupAndReady) {
  setupProgress().set([](ProgressState& p) { p.running = true; });
  startBrainWithRetry(Context());
  EXPECT_TRUE(pids(exe_).empty());
  setupProgress().set([](ProgressState& p) { p.running = false; });

  // The first try fails (both profiles), the second succeeds.
  std::string flaky =
      script("flaky.sh", "if [ $(wc -l < '" + home_.path("flaky.sh") +
                             ".pids') -le 2 ]; then echo 'error loading model'; exit 1; fi\n"
                             "exec '" +
                             fakeEngine() + "' \"$@\"");
  ::setenv("TAVRIN_ENGINE_BIN", flaky.c_str(), 1);
  startBrainWithRetry(Context());
  EXPECT_EQ(engineStatus(), "ready");
  EXPECT_EQ(pids(flaky).size(), 3u);
  EXPECT_EQ(logCount("[engine] the brain didn't start — trying again (1)"), 1);
  EXPECT_EQ(brainStarting().load(), 0);

  // Already ready: nothing more.
  startBrainWithRetry(Context());
  EXPECT_EQ(pids(flaky).size(), 3u);
}

TEST_F(BrainGate, StartWithRetryAbandonsALoadWhenTheProgramQuits) {
  std::string slow = script("slow.sh", "exec '" + fakeEngine() + "' \"$@\" --load-ms 20000");
  ::setenv("TAVRIN_ENGINE_BIN", slow.c_str(), 1);
  auto [quit, cancel] = withCancel(Context());
  std::thread task([quit = quit] { startBrainWithRetry(quit); });
  ASSERT_TRUE(waitUntil([&] { return pids(slow).size() == 1; }));
  cancel();
  task.join();
  EXPECT_EQ(engineStatus(), "stopped");
  EXPECT_EQ(chatEngine().pidForTest(), 0);
  EXPECT_EQ(pids(slow).size(), 1u);
  EXPECT_EQ(logCount("[engine] the brain didn't start — trying again"), 0);
}

TEST_F(BrainGate, StartWithRetryMakesNoFurtherTryOnceTheProgramQuits) {
  EnginePace pace = enginePace();
  pace.retrySleeps = {0ms, 3000ms, 3000ms, 3000ms, 3000ms};
  setEnginePace(pace);
  std::string broken = script("broken.sh", "echo 'error loading model'; exit 1");
  ::setenv("TAVRIN_ENGINE_BIN", broken.c_str(), 1);
  auto [quit, cancel] = withCancel(Context());
  std::thread task([quit = quit] { startBrainWithRetry(quit); });
  // The first try has failed (both profiles) and the task waits for the next.
  ASSERT_TRUE(waitUntil([&] { return engineStatus() == "error" && brainStarting().load() == 0; }));
  cancel();
  task.join();
  EXPECT_EQ(pids(broken).size(), 2u);
  EXPECT_EQ(logCount("[engine] the brain didn't start — trying again"), 0);
}

}  // namespace
}  // namespace tavrin
