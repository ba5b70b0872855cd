// The pace of delays that tests shorten. Thread-safe.
#pragma once

namespace tavrin {

// True when the environment variable TAVRIN_TEST_PACE is non-empty: delays documented with a
// short test value use it.
bool testPace();

}  // namespace tavrin
