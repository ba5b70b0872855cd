// The program's one clock: wall time (wallNow, unixNow) and monotonic time (steadyNow). Code whose
// times tests must control reads them here rather than from std::chrono's clocks; a test puts a
// TestClock in force (ScopedTestClock) and moves it by hand. The pace records hold how long the
// waits are; this holds what time it is.
// Thread-safe: the clock in force is swapped atomically and a TestClock's times are atomics.
//
//   TestClock clock(1'900'000'000);
//   ScopedTestClock use(clock);
//   clock.advance(std::chrono::seconds(60));  // unixNow() == 1'900'000'060
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace tavrin {

// The wall time now: the system clock's, or the test clock's while one is in force.
std::chrono::system_clock::time_point wallNow();
// wallNow in whole Unix seconds.
std::time_t unixNow();
// The monotonic time now: the steady clock's, or the test clock's while one is in force.
std::chrono::steady_clock::time_point steadyNow();

// A clock that stands still until its test moves it. It starts at the system's wall and
// monotonic times, or at the Unix second given.
class TestClock {
 public:
  TestClock();
  explicit TestClock(std::time_t unixTime);

  // Moves both times forward by `d`.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall time to the Unix second `t`; the monotonic time stays.
  void setUnix(std::time_t t);
  // From now on every monotonic reading first moves both times forward by `d` (zero: never), for
  // code that reads the clock once per step of its own.
  void setStep(std::chrono::nanoseconds d);

  std::time_t unixSeconds() const;
  std::chrono::system_clock::time_point wall() const;
  // The monotonic time, after the step of setStep.
  std::chrono::steady_clock::time_point steady();

 private:
  // Nanoseconds since each clock's epoch.
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> steady_;
  std::atomic<int64_t> step_{0};
};

// Puts `clock` in force for this object's lifetime, then the clock before it again. The test keeps
// `clock` alive meanwhile. REQUIRES: scopes end in the reverse order of their start.
class ScopedTestClock {
 public:
  explicit ScopedTestClock(TestClock& clock);
  ~ScopedTestClock();
  ScopedTestClock(const ScopedTestClock&) = delete;
  ScopedTestClock& operator=(const ScopedTestClock&) = delete;

 private:
  TestClock* previous_;
};

}  // namespace tavrin
