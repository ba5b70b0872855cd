/*
 * Decides on the crash hook's own thread whether the engine may come back, and leaves the slow
 * part, the wait and the start, to a detached thread. The saved list of restart times is what
 * links one crash to the next.
 */
#include "agent/upkeep/watchdog.h"

#include <algorithm>
#include <exception>

#include "agent/request/agent_pace.h"
#include "agent/request/growth_internal.h"
#include "agent/request/growth_state.h"
#include "agent/request/owner_text.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "http/state_broadcast.h"
#include "runtime/engine/engine.h"
#include "runtime/setup_progress.h"

namespace tavrin {
namespace {

constexpr int kMaxRestarts = 3;
constexpr int64_t kRestartWindow = 1800;

void restartLater() {
  startThread([] {
    // An exception that left a thread's function would end the whole process.
    try {
      if (!sleepFor(Context::background(), agentPace().watchdogDelay)) return;
      if (auto r = chatEngine().Start(Context::background(), &setupProgress()); !r) {
        logf("[watchdog] restart failed: {}", r.error().message());
      }
      broadcastState();
    } catch (const std::exception& e) {
      logf("[watchdog] internal error: {}", e.what());
    }
  }).detach();
}

}  // namespace

void watchdogRestart() {
  const int64_t now = growthNow();
  bool restart = false;
  auto saved = saveGrow([&](GrowState& g) {
    // At now = 2000 an entry of 201 still counts, while one of 200 is exactly 1800 s old and does
    // not.
    auto recent = std::count_if(g.restarts.begin(), g.restarts.end(),
                                [&](int64_t t) { return now - t < kRestartWindow; });
    restart = recent < kMaxRestarts;
    if (restart) g.restarts.push_back(now);
  });
  // A failed save is only logged: the choice below rests on `restart` alone, which stays false if
  // the callback never ran.
  if (!saved) logf("[watchdog] {}", saved.error().message());
  if (!restart) {
    textOwner("⚠ Tavrin's brain keeps crashing — open Tavrin on the PC to check Settings → Brain.");
    return;
  }
  logf("[watchdog] restarting engine");
  restartLater();
}

}  // namespace tavrin
