/*
 * Polls once per tick, gathers clients, window flags and elapsed times into a snapshot, and lets
 * two pure functions judge it. The outcome is a quit request that ends the loop, or one notice and
 * further polling.
 */
#include "program/presence.h"

#include "base/log.h"

namespace tavrin {

bool awayTooLong(const PresenceView& v, const PresencePace& pace) {
  if (v.clients > 0 || v.windowRunning) return false;
  auto idle = v.sinceLastLeft;
  auto limit = v.windowFallback ? pace.fallbackIdleLimit : pace.idleLimit;
  // Without a first page the watch's own start is the reference: at 180 s the wait is over, and
  // 180 s already exceeds either default limit, 6 s or 60 s.
  if (!v.clientSeen) {
    if (v.sinceWatchStart < pace.neverConnectedLimit) return false;
    idle = v.sinceWatchStart;
  }
  return idle > limit;
}

AwayAction actWhenAway(bool activeAutopilot, bool noBackground) {
  if (!activeAutopilot || noBackground) return AwayAction::kQuit;
  return AwayAction::kKeepWorking;
}

void watchPresence(const Context& ctx, const PresenceHooks& hooks, WindowFlags& flags,
                   const PresencePace& pace) {
  const auto start = std::chrono::steady_clock::now();
  bool awayNoticeSent = false;
  while (sleepFor(ctx, pace.tick)) {
    PresenceView v;
    v.clients = hooks.clientCount();
    if (v.clients > 0) {
      flags.clientSeen = true;
      continue;
    }
    v.windowRunning = flags.windowRunning;
    v.windowFallback = flags.windowFallback;
    v.clientSeen = flags.clientSeen;
    auto now = std::chrono::steady_clock::now();
    v.sinceLastLeft = now - hooks.lastClientLeft();
    v.sinceWatchStart = now - start;
    if (!awayTooLong(v, pace)) continue;
    if (actWhenAway(hooks.hasActiveAutopilot(), hooks.noBackground()) == AwayAction::kQuit) {
      hooks.requestQuit();
      return;
    }
    // Not reset when a page returns, so a later absence stays silent; the decision above is still
    // repeated.
    if (!awayNoticeSent) {
      awayNoticeSent = true;
      logLine(kAwayLogLine);
      hooks.notify(std::string(kAwayNotice));
    }
  }
}

}  // namespace tavrin
