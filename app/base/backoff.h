// Backoff: the pace of background work that asks a peer (the model, above all) and may keep
// failing. After a failure the work waits: 15 minutes after the first failure in a row, twice as
// long after each further one, at most 6 hours; a success ends the row. The owner checks due()
// before it asks and logs only the failure that starts a row. Times come from the program's clock
// (base/clock.h); the state lives in memory only. Thread-safe.
//
//   if (!backoff.due()) return;
//   if (auto r = ask(); !r) {
//     if (backoff.failed()) logf("[x] asking failed: {}", r.error().message());
//   } else {
//     backoff.succeeded();
//   }
#pragma once

#include <chrono>
#include <mutex>

namespace tavrin {

class Backoff {
 public:
  static constexpr std::chrono::seconds kFirstPause{15 * 60};
  static constexpr std::chrono::seconds kLongestPause{6 * 60 * 60};

  // The pause after `fails` failures in a row (1 or more; below 1 counts as 1).
  static std::chrono::seconds pauseAfter(int fails);

  // True when no failure is pending or its pause has passed.
  bool due() const;
  // Notes a failure and starts its pause. True when it begins a row of failures.
  bool failed();
  // Ends a row of failures: the work is due again at once.
  void succeeded();
  // Failures in a row so far.
  int failures() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_:
  int fails_ = 0;
  std::chrono::steady_clock::time_point until_{};
};

}  // namespace tavrin
