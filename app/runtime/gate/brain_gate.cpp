/*
 * Decides who may use the one local chat model server: requests share it, while a drawing takes it
 * alone and stops it. A caller of brainUse waits in ensureBrain until the server has an address,
 * then holds the shared side of brainLock for as long as its BrainUse lives. brainStepAside raises
 * the swapping flag before it tries for the exclusive side, so new users back off while current
 * ones finish. The starts made here first claim brainStarting, which keeps two of them from
 * running at once.
 */
#include "runtime/gate/brain_gate.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "base/env_switches.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "http/state_broadcast.h"
#include "runtime/engine/auto_tune.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/engine_pace.h"
#include "runtime/engine/prompt_cache.h"
#include "runtime/image_swap.h"
#include "runtime/runtime_hooks.h"
#include "runtime/setup_progress.h"
#include "store/settings.h"

namespace tavrin {
namespace {

void showActivity(const Context& ctx, const std::string& text) {
  if (auto show = runtimeHooks().brainActivity) show(ctx, text);
}

using Clock = std::chrono::steady_clock;

// Steady-clock milliseconds of the last mission kick; 0 = never.
std::atomic<int64_t> gLastBrainKick{0};

// The steady clock isn't moved by changes of the wall clock, so the gap between two kicks stays
// true.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

bool outsideServer() { return envSwitchOn(EnvSwitch::kEngineURL); }

// Only the caller that moves the flag from 0 to 1 gets true, and it has to store 0 again when its
// start is over; until then further starts are turned away.
bool claimStart() {
  int expected = 0;
  return brainStarting().compare_exchange_strong(expected, 1);
}

Error contextError(const Context& ctx) { return ctx.err().value_or(Error::canceled()); }

}  // namespace

bool BrainLock::lockShared(const Context& ctx) {
  // Taking mu_ for a moment before notifying closes the gap between a waiter's check and its
  // sleep, where the wake-up would be lost. The watch is declared before the lock, so it is
  // destroyed after mu_ has been released.
  auto watch = ctx.onDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !writer_ || ctx.done(); });
  // Only the writer decides: a free lock is granted even if ctx is already done.
  if (writer_) return false;
  ++readers_;
  return true;
}

void BrainLock::unlockShared() {
  {
    std::lock_guard lock(mu_);
    if (readers_ > 0) --readers_;
  }
  cv_.notify_all();
}

// Neither waits nor queues, so a steady flow of readers could hold it off; the swapping flag
// checked in brainUse prevents that.
bool BrainLock::tryLock() {
  std::lock_guard lock(mu_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void BrainLock::unlock() {
  {
    std::lock_guard lock(mu_);
    writer_ = false;
  }
  cv_.notify_all();
}

BrainLock& brainLock() {
  static auto* l = new BrainLock();
  return *l;
}

std::atomic<int>& brainStarting() {
  static auto* f = new std::atomic<int>(0);
  return *f;
}

BrainUse& BrainUse::operator=(BrainUse&& o) noexcept {
  if (this != &o) {
    // Gives up the hold this object already has before taking over the other one. The source is
    // then marked as not holding, so each shared lock is released once.
    release();
    url_ = std::move(o.url_);
    held_ = o.held_;
    o.held_ = false;
  }
  return *this;
}

void BrainUse::release() {
  if (!held_) return;
  held_ = false;
  brainLock().unlockShared();
}

bool setupRunning() { return setupProgress().get().running; }

std::string engineStatus() { return chatEngine().status(); }

Result<BrainUse> brainUse(const Context& ctx) {
  ImgEngine& img = imageEngine();
  for (;;) {
    if (auto ok = ensureBrain(ctx); !ok) return fail(ok.error());
    if (!img.swapping.load()) {
      if (!brainLock().lockShared(ctx)) return fail(contextError(ctx));
      std::string url = chatEngine().baseURL();
      // Checked again under the lock, because a drawing may have begun or stopped the server since
      // ensureBrain returned. From here on tryLock fails, so brainStepAside can't stop the server
      // under this user.
      if (!url.empty() && !img.swapping.load()) {
        noteSlotUse(ctx);
        return BrainUse(std::move(url));
      }
      // The hold is given back before the pause; keeping it would block the very drawing this loop
      // waits for.
      brainLock().unlockShared();
    }
    if (!sleepFor(ctx, enginePace().usePoll)) return fail(contextError(ctx));
  }
}

Result<void> ensureBrain(const Context& ctx) {
  if (outsideServer()) return {};
  const EnginePace pace = enginePace();
  auto deadline = Clock::now() + pace.ensureDeadline;
  // Counting from now gives a server that has just stopped time to return by itself before the
  // first kick.
  auto lastKick = Clock::now();
  bool shown = false;
  ImgEngine& img = imageEngine();
  while (chatEngine().baseURL().empty()) {
    // The wait for a restart counts from the end of a tuning run, which starts the server itself;
    // a first run on a slow PC takes longer than the deadline, and the caller waits it out.
    if (tuningActive()) {
      lastKick = Clock::now();
      deadline = Clock::now() + pace.ensureDeadline;
    }
    ImgEngine::SwapView sv = img.swapView();
    bool swapping = img.swapping.load();
    if (sv.swapped && sv.busy == 0 && !sv.reserved && !swapping) {
      logf("[images] done drawing — bringing the chat brain back");
      img.stop();
    } else if (sv.swapped || swapping) {
      if (!shown) {
        showActivity(ctx, "Finishing a drawing first…");
        shown = true;
      }
      // Time spent on a drawing doesn't count against the caller, so the deadline moves along with
      // it.
      deadline = Clock::now() + pace.ensureDeadline;
    } else if (brainStarting().load() == 0 && getSettings().setup_done && !setupRunning() &&
               !tuningActive()) {
      // A tuning run starts and stops its candidates itself: no second server meanwhile.
      std::string status = engineStatus();
      auto waited = Clock::now() - lastKick;
      // A stopped server is restarted only after kickStopped, a failed one after the shorter of
      // the two waits. Setting lastKick again spaces out further tries.
      if ((waited > pace.kickStopped && (status == "stopped" || status == "error")) ||
          (waited > pace.kickError && status == "error")) {
        lastKick = Clock::now();
        restartBrain();
      }
    }
    if (Clock::now() > deadline) {
      return fail(ErrorCode::kUnavailable, "the brain didn't come back in time");
    }
    if (!sleepFor(ctx, pace.ensurePoll)) return fail(contextError(ctx));
  }
  return {};
}

Result<void> brainStepAside(const Context& ctx) {
  ImgEngine& img = imageEngine();
  img.swapping.store(true);
  // Clears the flag on every way out, failures and cancellation included; if it stayed set,
  // brainUse would wait on.
  struct ClearSwapping {
    ImgEngine& img;
    ~ClearSwapping() { img.swapping.store(false); }
  } clearSwapping{img};

  const EnginePace pace = enginePace();
  const auto deadline = Clock::now() + pace.asideDeadline;
  bool shown = false;
  // Running out of time here is not yet a failure: the loop below shares the deadline but tries
  // the lock once before it looks at the clock.
  while ((brainStarting().load() != 0 || engineStatus() == "loading") && Clock::now() < deadline) {
    if (!shown) {
      showActivity(ctx, "Waiting for the brain to finish loading before drawing…");
      shown = true;
    }
    if (!sleepFor(ctx, pace.asideLoadPoll)) return fail(contextError(ctx));
  }
  while (!brainLock().tryLock()) {
    if (!shown) {
      showActivity(ctx, "Finishing a reply before drawing…");
      shown = true;
    }
    if (Clock::now() > deadline) {
      return fail(ErrorCode::kConflict,
                  "Tavrin was busy thinking the whole time — try the drawing again in a moment");
    }
    if (!sleepFor(ctx, pace.asideLockPoll)) return fail(contextError(ctx));
  }
  logf("[images] low memory: pausing the chat brain while drawing");
  // Marked before the stop, so that ensureBrain and maybeKickBrain see a drawing and not a dead
  // server to restart.
  img.markSwapped();
  chatEngine().Stop();
  chatEngine().setStatus("stopped", "Resting while Tavrin draws 🎨");
  brainLock().unlock();
  return {};
}

// Returns at once and does nothing if a start is already under way. The thread uses a context of
// its own, so the end of the caller's request doesn't cut the start short.
void restartBrain() {
  if (!claimStart()) return;
  startThread([] {
    auto r = chatEngine().Start(Context(), &setupProgress());
    (void)r;  // the status and the log carry the outcome
    broadcastState();
    brainStarting().store(0);
  }).detach();
}

void startBrainWithRetry(const Context& quit) {
  const EnginePace pace = enginePace();
  for (size_t n = 0; n < pace.retrySleeps.size(); ++n) {
    // Each try, the first included, comes after its pause, and the state is checked after it
    // because another path may have started the server meanwhile.
    if (!sleepFor(quit, pace.retrySleeps[n])) return;
    if (engineStatus() == "ready" || imageEngine().isSwapped() || setupRunning() ||
        tuningActive()) {
      return;
    }
    if (!claimStart()) return;
    if (n > 0) logf("[engine] the brain didn't start — trying again ({})", n);
    auto r = chatEngine().Start(quit, &setupProgress());
    brainStarting().store(0);
    broadcastState();
    // A start cut short by the quit is no failed try: there is nothing to try again.
    if (r || quit.done()) return;
  }
}

void maybeKickBrain() {
  if (engineStatus() != "error" || imageEngine().isSwapped() || imageEngine().swapping.load() ||
      setupRunning() || tuningActive() || !getSettings().setup_done) {
    return;
  }
  int64_t now = nowMs();
  int64_t last = gLastBrainKick.load();
  // Zero means no kick so far, so the first one is never held back; later ones need more than
  // missionKick milliseconds in between.
  if (last != 0 && now - last <= enginePace().missionKick.count()) return;
  // Two workers racing here: only the one that moves the stamp kicks.
  if (!gLastBrainKick.compare_exchange_strong(last, now)) return;
  logf("[engine] Zivudirad found the brain stopped — restarting it");
  restartBrain();
}

void resetBrainKickForTest() { gLastBrainKick.store(0); }

}  // namespace tavrin
