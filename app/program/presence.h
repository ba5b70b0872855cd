// The presence watch: while a window was opened, ends the program once no page has been connected
// for long enough, unless the window's browser still runs or an autopilot mission keeps it working
// in the background. awayTooLong and actWhenAway are the pure decisions; watchPresence is the loop.
// watchPresence blocks its caller (run it in a task of its own); the hooks are called from it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "program/window.h"

namespace tavrin {

// The watch's timings; tests shorten them.
struct PresencePace {
  std::chrono::milliseconds tick{2000};
  // How long no page may be connected before the watch acts.
  std::chrono::milliseconds idleLimit{6000};
  // The same when the page went to the default browser (slower to come back).
  std::chrono::milliseconds fallbackIdleLimit{60000};
  // How long the watch waits for a first page before counting from its own start.
  std::chrono::milliseconds neverConnectedLimit{180000};
};

// What one tick sees.
struct PresenceView {
  int clients = 0;
  bool windowRunning = false;
  bool windowFallback = false;
  bool clientSeen = false;
  std::chrono::steady_clock::duration sinceLastLeft{};  // since the last page left (or start)
  std::chrono::steady_clock::duration sinceWatchStart{};
};

// True when no page has been there for longer than the limit: never while a page is connected or
// the window's browser runs; before any page connected, only once neverConnectedLimit has passed.
bool awayTooLong(const PresenceView& v, const PresencePace& pace);

enum class AwayAction { kQuit, kKeepWorking };

// What to do once away too long: quit unless an autopilot mission is active and staying in the
// background is allowed.
AwayAction actWhenAway(bool activeAutopilot, bool noBackground);

// What the watch reads and calls. Every member must be set.
struct PresenceHooks {
  std::function<int()> clientCount;
  // When the last page left, read under the event hub's lock (the program's start when none has).
  std::function<std::chrono::steady_clock::time_point()> lastClientLeft;
  std::function<bool()> hasActiveAutopilot;
  std::function<bool()> noBackground;  // the setting no_background
  std::function<void()> requestQuit;
  // The phone notice to the owner (sent without waiting).
  std::function<void(const std::string&)> notify;
};

// The texts of the one-time notice when the program stays up without a window.
inline constexpr std::string_view kAwayLogLine =
    "window closed — Zivudirad keeps working in the background";
inline constexpr std::string_view kAwayNotice =
    "🌙 Tavrin's window is closed — Zivudirad keeps working in the background. Open Tavrin any "
    "time to check in.";

// Ticks every pace.tick until it calls requestQuit or `ctx` ends. Sets flags.clientSeen when a page
// is connected. When staying up for an autopilot mission it logs kAwayLogLine and sends kAwayNotice
// once per run.
void watchPresence(const Context& ctx, const PresenceHooks& hooks, WindowFlags& flags,
                   const PresencePace& pace = PresencePace());

}  // namespace tavrin
