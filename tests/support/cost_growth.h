// superlinearGrowth: whether the cost of a call grows no faster than its input, for the tests that
// keep parsers and matchers of hostile input linear. It measures this process's CPU time
// (std::clock), so other processes on a busy machine count little; each size is timed as the
// fastest of several rounds, and a round repeats the call until it has used a few milliseconds,
// so neither the clock's resolution nor a one-off stall decides. Tests only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <functional>

namespace tavrin {

// The limit the tests put on superlinearGrowth: far above the figure of a linear call on a loaded
// machine (larger inputs also miss the caches more), far below that of a quadratic one at 8×.
constexpr double kLinearGrowthLimit = 3;

// The CPU seconds one call of `fn` takes: the fastest of `rounds` rounds of at least 5 ms each.
inline double cpuSecondsPerCall(const std::function<void()>& fn, int rounds = 5) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    long calls = 0;
    const std::clock_t start = std::clock();
    std::clock_t now = start;
    do {
      fn();
      ++calls;
      now = std::clock();
    } while (now - start < CLOCKS_PER_SEC / 200);
    best = std::min(best, static_cast<double>(now - start) / CLOCKS_PER_SEC /
                              static_cast<double>(calls));
  }
  return best;
}

// How much faster than linear the cost of a call grows. `make(size)` builds an input of that size
// (untimed) and returns the call to time. For the sizes n·2, n·4, … n·2^doublings, the figure is
// cost(n·f) / (f · cost(n)); the result is the largest. About 1, or less, when the cost is linear
// (a fixed part weighs less at larger sizes); near f when it is quadratic. The sizes stop at the
// first figure above `stopAbove`, so a quadratic call fails without running the largest input.
inline double superlinearGrowth(const std::function<std::function<void()>(size_t)>& make,
                                size_t n, int doublings = 3,
                                double stopAbove = kLinearGrowthLimit) {
  const double base = cpuSecondsPerCall(make(n));
  double worst = 0;
  for (int d = 1; d <= doublings; ++d) {
    const size_t f = size_t{1} << d;
    worst = std::max(worst, cpuSecondsPerCall(make(n * f)) / (static_cast<double>(f) * base));
    if (worst > stopAbove) break;
  }
  return worst;
}

}  // namespace tavrin
