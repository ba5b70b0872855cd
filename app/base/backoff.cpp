/*
 * Turns the number of failures in a row into a moment before which the work is not due; one mutex
 * keeps the two in step.
 */
#include "base/backoff.h"

#include <algorithm>

#include "base/clock.h"

namespace tavrin {

std::chrono::seconds Backoff::pauseAfter(int fails) {
  // Doubling stops well before the ceiling could overflow.
  std::chrono::seconds pause = kFirstPause;
  // Three failures double twice, 15 to 30 to 60 minutes; six reach 8 hours, which the min cuts to
  // 6.
  for (int i = 1; i < fails && pause < kLongestPause; ++i) pause *= 2;
  return std::min(pause, kLongestPause);
}

bool Backoff::due() const {
  std::lock_guard lock(mu_);
  return fails_ == 0 || steadyNow() >= until_;
}

bool Backoff::failed() {
  std::lock_guard lock(mu_);
  if (fails_ < 1'000'000) ++fails_;
  until_ = steadyNow() + pauseAfter(fails_);
  return fails_ == 1;
}

void Backoff::succeeded() {
  std::lock_guard lock(mu_);
  fails_ = 0;
}

int Backoff::failures() const {
  std::lock_guard lock(mu_);
  return fails_;
}

}  // namespace tavrin
