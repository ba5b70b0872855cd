// Keeping the PC awake while an autopilot mission works. keepAwakeLoop decides every 30 s whether
// it is wanted and sends each change on a one-slot channel; the keep-awake thread turns the values
// into an inhibitor: a `systemd-inhibit --what=sleep` child held while wanted (the display may
// still turn off). Without systemd-inhibit, or when it refuses, nothing happens and nothing is
// reported. Thread-safe: one sender (the loop) and one receiver (the thread) per channel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/channel.h"
#include "core/context.h"
#include "platform/process.h"

namespace tavrin {

// The requests channel (room for one value), made on first use; the process-wide one.
Channel<bool>& awakeRequests();

// Holds or drops the inhibitor child. Not thread-safe: used by the one keep-awake thread.
class SleepInhibitor {
 public:
  SleepInhibitor() = default;
  ~SleepInhibitor();
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // Starts the inhibitor unless one runs; silent when systemd-inhibit is missing or fails.
  void hold();
  // Ends the inhibitor (its command sees end of input; killed when it lingers).
  void release();
  // True while an inhibitor child runs.
  bool holding();

 private:
  std::unique_ptr<ChildProcess> child_;
};

// The keep-awake thread's body: applies every value received on `requests` until `ctx` ends (then
// releases). The process-wide thread runs it on awakeRequests() for the whole run.
void runKeepAwake(const Context& ctx, Channel<bool>& requests, SleepInhibitor& inhibitor);

// Starts the process-wide keep-awake thread once (later calls do nothing). It lives for the run.
void startKeepAwakeThread();

// Forever (until `ctx` ends): wanted = `wanted()`; when it differs from the last value sent
// (initially false), offers it on `requests` without waiting; then waits `pace`. The first check
// runs at once. A value that finds the channel full is offered again at the next check.
void keepAwakeLoop(const Context& ctx, const std::function<bool()>& wanted,
                   Channel<bool>& requests = awakeRequests(),
                   std::chrono::milliseconds pace = std::chrono::seconds(30));

}  // namespace tavrin
