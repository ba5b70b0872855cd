// Keeping the PC awake while an autopilot mission works. keepAwakeLoop decides every 30 s whether
// it is wanted and sends each change on a one-slot channel; the keep-awake thread turns the values
// into an inhibitor: a `systemd-inhibit --what=sleep` child held while wanted (the display may
// still turn off). Without systemd-inhibit, or when it refuses, nothing happens and nothing is
// reported. Thread-safe: one sender (the loop) and one receiver (the thread) per channel.
#pragma once

#include <chrono>
#include <functional>

#include "base/channel.h"
#include "base/context.h"
#include "platform/sleep_inhibitor.h"

namespace tavrin {

// The requests channel (room for one value), made on first use; the process-wide one.
Channel<bool>& awakeRequests();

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
