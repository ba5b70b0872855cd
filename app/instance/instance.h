// Single instance: one running program per data directory, found through the port file
// `tavrin.port` (the decimal listening port). A start of the same or an older version hands over
// to the running instance (which opens its window); a newer one makes the older quit and takes its
// place; the guard keeps watching the port file so that whichever of two instances is older gives
// way. Requests between instances go straight to 127.0.0.1 (never through a proxy) with a 2 s
// limit each, through GET /api/ping, POST /api/open-window and POST /api/quit (instance/routes.h).
// Thread-safe. The guard is one task; handleOlderQuit and the delayed copy upgrades run in tasks
// of their own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/task_group.h"

namespace tavrin {

// The header an instance's quit request carries its version in.
inline constexpr std::string_view kVersionHeader = "X-Tavrin-Version";
// The open-window marker: only a request with this header set to exactly kOpenWindowValue may
// open the window.
inline constexpr std::string_view kOpenWindowHeader = "X-Tavrin";
inline constexpr std::string_view kOpenWindowValue = "1";
// The "app" of the ping answer. Only an answer naming it counts as an instance of the program.
inline constexpr std::string_view kPingApp = "tavrin";

// The delays of the hand-over (tests shorten them).
struct InstancePace {
  std::chrono::milliseconds guardTick{3000};
  std::chrono::milliseconds quitWaitPoll{250};  // existingInstance: between pings, 60 times
  int quitWaitPolls = 60;
  std::chrono::milliseconds quitSettle{500};    // after the last ping
  std::chrono::milliseconds quitDelay{300};     // POST /api/quit until requestQuit
  std::chrono::milliseconds killSettle{1000};   // killing an older copy until its upgrade
  std::chrono::milliseconds copiesDelay{4000};  // the guard's takeover until oneTavrin
};
InstancePace instancePace();
void setInstancePaceForTest(const InstancePace& pace);

// The owner of the single-instance tasks (opening the window, the answer to another instance's
// quit request, the copy upgrades they start); shutdown closes it.
TaskGroup& instanceTasks();

// Sets what opens the window (the program's openWindow at the listening port). Null: nothing.
void setOpenWindowHook(std::function<void()> hook);
// Runs the hook in a task of its own; does nothing when headless.
void openWindowAsync();

// The data directory's port file.
std::string portFilePath();
// The port a port file's text names: blanks trimmed, a decimal number from 1 to 65535; 0 for
// anything else ("", "abc", "-1", "70000", a number too large to read).
int parsePortFile(std::string_view text);
// The port the port file names now; 0 when it is missing or names none.
int portFromFile();

// Asks a running instance to take over (same or newer version: it opens its window) or makes an
// older one quit (then waits until its pings fail, at most 60 × 250 ms, and 500 ms more). True
// means another instance took over and this process is to end. Called at start-up unless
// headless.
bool existingInstance();

// True when the port file names a port on which GET /api/ping answers within 2 s as an instance of
// the program: a JSON object whose "app" is kPingApp. Any other answer (another program that took
// over the port of a stale file) counts as nobody, here and in every step of the hand-over.
bool instanceRunning();

// The instance the port file names, when one answers as above: its port and announced version
// (empty when it announced none).
struct RunningInstance {
  int port = 0;
  std::string version;
};
std::optional<RunningInstance> runningInstance();

// The guard task: every 3 s, reads the port file; rewrites it when nobody answers there, makes an
// older instance quit and takes its place (then upgrades the copies 4 s later), hands over to a
// newer one (requestQuit), and quits when headless beside one of the same version. Runs until
// `ctx` ends or it hands over; start-up starts it in every mode.
void guardSingleInstance(const Context& ctx);

// An older copy (connected from `remotePort`, announcing `theirVersion`, maybe empty) asked this
// instance to quit: stops that copy when its executable is recognised as an older version of the
// program and upgrades it, opens the window unless headless, then upgrades the other copies.
// Blocks; POST /api/quit runs it in a task of its own.
void handleOlderQuit(int remotePort, const std::string& theirVersion);

}  // namespace tavrin
