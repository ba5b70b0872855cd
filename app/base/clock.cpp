/*
 * Answers every time query from one process-wide pointer to a test clock, and from the system's
 * clocks while that pointer is null. A scope object swaps the pointer in and out, while the test
 * clock itself holds plain nanosecond counts that become time points on reading.
 */
#include "base/clock.h"

namespace tavrin {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// The test clock in force; null: the system's clocks.
std::atomic<TestClock*>& current() {
  // Initialised on first use, so the time can be read even while other statics are being set up.
  static std::atomic<TestClock*> c{nullptr};
  return c;
}

int64_t ns(auto timePoint) {
  return duration_cast<nanoseconds>(timePoint.time_since_epoch()).count();
}

}  // namespace

std::chrono::system_clock::time_point wallNow() {
  // The pointer is loaded once, so the null check and the call see the same clock even if a scope
  // ends in between.
  if (TestClock* c = current().load()) return c->wall();
  return std::chrono::system_clock::now();
}

std::time_t unixNow() { return std::chrono::system_clock::to_time_t(wallNow()); }

std::chrono::steady_clock::time_point steadyNow() {
  if (TestClock* c = current().load()) return c->steady();
  return std::chrono::steady_clock::now();
}

TestClock::TestClock()
    : wall_(ns(std::chrono::system_clock::now())), steady_(ns(std::chrono::steady_clock::now())) {}

TestClock::TestClock(std::time_t unixTime)
    : wall_(int64_t{unixTime} * 1'000'000'000), steady_(ns(std::chrono::steady_clock::now())) {}

void TestClock::advance(std::chrono::nanoseconds d) {
  wall_ += d.count();
  steady_ += d.count();
}

void TestClock::setUnix(std::time_t t) { wall_ = int64_t{t} * 1'000'000'000; }

void TestClock::setStep(std::chrono::nanoseconds d) { step_ = d.count(); }

std::time_t TestClock::unixSeconds() const {
  return std::chrono::system_clock::to_time_t(wall());
}

std::chrono::system_clock::time_point TestClock::wall() const {
  // system_clock may tick more coarsely than a nanosecond, hence the explicit cast, which cuts off
  // the rest.
  return std::chrono::system_clock::time_point(
      duration_cast<std::chrono::system_clock::duration>(nanoseconds(wall_.load())));
}

std::chrono::steady_clock::time_point TestClock::steady() {
  // The step comes before the reading: after setStep(2s) the first reading is already 2 s on, and
  // the wall time has moved with it.
  if (int64_t step = step_.load(); step != 0) advance(nanoseconds(step));
  return std::chrono::steady_clock::time_point(
      duration_cast<std::chrono::steady_clock::duration>(nanoseconds(steady_.load())));
}

// The exchange yields the earlier pointer in the same atomic step; in the outermost scope that is
// null, which later brings the system's clocks back.
ScopedTestClock::ScopedTestClock(TestClock& clock) : previous_(current().exchange(&clock)) {}

ScopedTestClock::~ScopedTestClock() { current().store(previous_); }

}  // namespace tavrin
