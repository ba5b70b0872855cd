/*
 * Carries a yes/no wish from a polling loop to a thread that holds or releases the sleep
 * inhibitor. They share only a one-slot channel, and the loop never waits on it.
 */
#include "program/keep_awake.h"

#include <mutex>
#include <thread>

#include "base/thread_start.h"

namespace tavrin {

using namespace std::chrono_literals;

Channel<bool>& awakeRequests() {
  // Never deleted, so the detached thread can still use it while static objects are destroyed at
  // exit.
  static auto* ch = new Channel<bool>(1);
  return *ch;
}

void runKeepAwake(const Context& ctx, Channel<bool>& requests, SleepInhibitor& inhibitor) {
  // The loop tests whether a value came, not what it is: a received false still enters the body.
  while (auto want = requests.recv(ctx)) {
    if (*want) {
      inhibitor.hold();
    } else {
      inhibitor.release();
    }
  }
  inhibitor.release();
}

void startKeepAwakeThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    startThread([] {
      SleepInhibitor inhibitor;
      runKeepAwake(Context::background(), awakeRequests(), inhibitor);
    }).detach();
  });
}

void keepAwakeLoop(const Context& ctx, const std::function<bool()>& wanted, Channel<bool>& requests,
                   std::chrono::milliseconds pace) {
  bool last = false;
  do {
    bool want = wanted();
    // Remembered only once sent: a dropped "release" must not keep the PC awake for good.
    if (want != last && requests.trySend(want)) last = want;
  } while (sleepFor(ctx, pace));
}

}  // namespace tavrin
