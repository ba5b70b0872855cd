// Keeping the PC from sleeping: a `systemd-inhibit --what=sleep` child held while wanted (the
// display may still turn off). Without systemd-inhibit, or when it refuses, nothing happens and
// nothing is reported. Not thread-safe: one owner holds and releases.
#pragma once

#include <memory>

#include "platform/process.h"

namespace tavrin {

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

}  // namespace tavrin
