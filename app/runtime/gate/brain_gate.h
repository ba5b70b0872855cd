// The brain gate: the one way every caller reaches or restarts the local model server.
//  - brainUse hands out the server's address and holds it against being stopped until released;
//  - ensureBrain waits for an address, bringing a stopped or failed server back;
//  - brainStepAside stops the server so a drawing can take the memory (low-memory PCs);
//  - restartBrain, startBrainWithRetry and maybeKickBrain start it in the background, at most one
//    gate start at a time (brainStarting).
//
//   auto use = brainUse(ctx);
//   if (!use) return fail(use.error());
//   post(use->url() + "/v1/chat/completions", ...);   // use->release() or scope end frees it
//
// Lock order: brainLock before the image engine's lock and the engine's lock. The exclusive side
// of brainLock is only ever tried, never waited for. No lock is held during a wait.
// Thread-safe. Timings come from enginePace() (runtime/engine/engine_pace.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tavrin {

// A read-write lock that, unlike std::shared_mutex, may be released from another thread than the
// one that took it (a streamed answer can end on another thread). Writers only try.
class BrainLock {
 public:
  // Takes a shared hold; waits while a writer holds the lock. False when ctx ended first.
  bool lockShared(const Context& ctx);
  void unlockShared();
  // Takes the lock exclusively when nobody holds it; never waits.
  bool tryLock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  int readers_ = 0;
  bool writer_ = false;
};

// The process-wide brain lock.
BrainLock& brainLock();

// 1 while a start begun through the gate (or the brain switch) is under way. Changed only by
// compare-and-swap 0 -> 1 and by a store of 0 by whoever set it.
std::atomic<int>& brainStarting();

// A shared hold on the model server with its base address. Released exactly once: by release()
// or when the object goes. Move-only.
class BrainUse {
 public:
  BrainUse() = default;
  explicit BrainUse(std::string url) : url_(std::move(url)), held_(true) {}
  BrainUse(BrainUse&& o) noexcept : url_(std::move(o.url_)), held_(o.held_) { o.held_ = false; }
  BrainUse& operator=(BrainUse&& o) noexcept;
  BrainUse(const BrainUse&) = delete;
  BrainUse& operator=(const BrainUse&) = delete;
  ~BrainUse() { release(); }

  const std::string& url() const { return url_; }
  // Gives up the shared hold; later calls do nothing.
  void release();

 private:
  std::string url_;
  bool held_ = false;
};

// Waits for the model server (ensureBrain) and, while no drawing is taking over the memory, takes
// a shared hold on brainLock with the server's base URL. Errors: ensureBrain's, or the context's
// (nothing is then held).
[[nodiscard]] Result<BrainUse> brainUse(const Context& ctx);

// Returns once the server has an address: at once with TAVRIN_ENGINE_URL; otherwise brings a
// swapped-out server back when no drawing is busy, restarts a failed one after 10 s and a stopped
// one after 90 s of waiting (setup done, setup not running, no gate start or tuning run under
// way). A swapped-out server stays out while a drawing that stepped it aside has yet to begin.
// Errors: "the brain didn't come back in time" after 8 minutes without an address (the wait starts
// again while a drawing or a tuning run is under way), or the context's error.
[[nodiscard]] Result<void> ensureBrain(const Context& ctx);

// Stops the model server so that a drawing can take its memory: waits for a start or load to
// finish, then for the running requests (trying brainLock exclusively), marks the image engine
// swapped, stops the server and sets "stopped" with "Resting while Tavrin draws 🎨". While it
// runs, brainUse hands out no new holds. Errors: "Tavrin was busy thinking the whole time — try
// the drawing again in a moment" after 10 minutes, or the context's error.
[[nodiscard]] Result<void> brainStepAside(const Context& ctx);

// Starts the model server in a background task unless a gate start is under way; the task then
// broadcasts "state" and clears brainStarting.
void restartBrain();

// The start-up task: up to five tries (after 0, 20, 60, 180 and 600 s), stopping once the server
// is ready, a drawing holds the memory, setup runs, a tuning run is under way, or another gate
// start is under way. `quit` is
// the program's quit context: when it ends, the wait or the start under way is abandoned and no
// further try is made. Blocks.
void startBrainWithRetry(const Context& quit);

// For the mission worker: restarts a failed server, at most once every 300 s (not while tuning, a
// drawing holds the memory or one is taking it over).
void maybeKickBrain();

// Whether the setup run is under way.
bool setupRunning();

// The engine's status text.
std::string engineStatus();

// Tests: forgets the last mission kick.
void resetBrainKickForTest();

}  // namespace tavrin
