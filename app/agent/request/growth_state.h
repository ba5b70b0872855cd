// The self-improvement state, growth.json in the data directory: when the last reflection and
// self-test ran, the newest 60 self-test runs, the crash watchdog's restarts and the
// `auto_improve` switch. Read over its defaults (a file without `auto_improve` leaves it on) and
// written whole through a temporary file and a rename, under the one growth lock. A missing or
// unreadable file reads as the defaults; an unreadable one is never written over, and one that
// does not decode is kept as "growth.json.broken-<unix time>" before it is replaced.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavrin {

// One self-test run.
struct TestRun {
  int64_t time = 0;                    // Unix seconds
  std::string model;                   // the catalog name of the tested model; empty outside it
  int score = 0;                       // items passed
  int total = 0;                       // items asked (8)
  std::map<std::string, bool> detail;  // exam item id -> passed
};

struct GrowState {
  int64_t last_reflect = 0;       // Unix seconds of the last successful reflection
  int64_t last_self_test = 0;     // Unix seconds of the last finished self-test
  std::vector<TestRun> tests;     // the newest 60 runs, oldest first; null in JSON when empty
  std::vector<int64_t> restarts;  // every watchdog restart, Unix seconds; null when empty
  bool auto_improve = true;       // reflection and self-test run in the background
  int64_t reflections = 0;        // successful reflections
};

Json testRunToJSON(const TestRun& r);
Json growStateToJSON(const GrowState& g);
// Field by field over the defaults: a wrongly typed member keeps its default.
GrowState growStateFromJSON(const Json& j);

// The stored state over the defaults.
GrowState loadGrow();

// Reads the state (defaults first), applies `change` and writes it, all under the growth lock;
// returns the changed state. Errors: the file exists but cannot be read (`change` then runs on the
// defaults and nothing is written), or the write failed; the stored state is then unchanged.
// REQUIRES: `change` only edits the record (it runs under the lock).
Result<GrowState> saveGrow(const std::function<void(GrowState&)>& change);

}  // namespace tavrin
