// Usage accounting: the program's own work counted per local calendar day — replies, tokens read
// and written, time spent, tool calls and images — in total, per model and per edition. Counts
// live in memory, are loaded from usage.json on first use and saved there a few seconds after they
// change by one saver thread, started with the first change and stopped and joined at shutdown
// by stopUsageSaves, which saves once more. usageReport sums them for the page.
// Thread-safe: one mutex over the days and the pending save, another over the folder sizes.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "base/json.h"

namespace tavrin {

struct UsageBucket {
  int64_t responses = 0;
  int64_t prompt = 0;
  int64_t cached = 0;
  int64_t output = 0;
  double seconds = 0;
  double ttft = 0;
  int64_t tool_calls = 0;
  int64_t images = 0;
  int64_t mission = 0;
};

// Every member, always present.
Json usageBucketToJSON(const UsageBucket& b);
UsageBucket usageBucketFromJSON(const Json& j);

// Counts one reply: responses 1, the reply statistics' "prompt", "cached", "tokens" (output),
// "seconds" and "ttft" (each any JSON number; 0 when missing, not a number, negative, not finite
// or too big for its counter), the tool calls, and mission 1 for source "mission".
void recordUsage(const std::string& modelID, const std::string& edition, const std::string& source,
                 const std::map<std::string, Json>& stats, int64_t toolCalls);

// A reply statistic as a count, as recordUsage reads it: the member's number when it is finite,
// not negative and fits in a count (a fraction is cut off); 0 otherwise or when missing.
int64_t statCount(const std::map<std::string, Json>& stats, const char* key);

// a + b for counts, held at INT64_MAX (or INT64_MIN) instead of wrapping.
int64_t addCounts(int64_t a, int64_t b);

// Adds `add` to today's total and, when named, to the model's and the edition's buckets; then
// has the saver write usage.json 3 s later unless a save is pending. After stopUsageSaves (or
// when no thread can be started) it writes usage.json itself, at once.
void usageAddBucket(const std::string& modelID, const std::string& edition, const UsageBucket& add);

// The stored days as usage.json holds them: {"YYYY-MM-DD": {total, by_model, by_edition}}.
Json usageDaysJSON();

// Writes usage.json now when a save is pending (tests).
void flushUsage();

// Shutdown: stops and joins the thread that saves usage.json after a change, then writes what is
// pending. Changes made afterwards are saved at once by their caller. Safe to call twice.
void stopUsageSaves();

// The usage page's report: today, week, month and all (buckets; week and month by calendar days
// back from today: under 7 and under 30), days (the 14 days up to today, oldest first: day,
// output, prompt (prompt + cached), responses), by_model and by_edition over the last 30 days
// ([{id, usage}], most output first), engine (the engine's snapshot), models_bytes and data_bytes
// (measured again at most every 5 s by the usage clock; in between the last figures are given).
// Stored keys that are not real dates are skipped.
Json usageReport();

// The total size of the regular files under `dir` at every depth; symbolic links are neither
// followed nor counted, unreadable entries are skipped, a missing folder gives 0.
int64_t dirSize(const std::string& dir);

// What usage reads of time: the current time and the delay before a save (3 s; 50 ms under
// TAVRIN_TEST_PACE). Local dates follow the process time zone.
struct UsagePace {
  std::function<std::time_t()> now;
  std::chrono::milliseconds saveDelay{0};
};

// Tests: replaces the pace (a null `now` or a zero delay keeps the default of that field).
void setUsagePaceForTest(UsagePace pace);
// Tests: how many times usage.json was written since the last reset.
int usageSavesForTest();

// Tests: forget the days in memory (the next use loads usage.json again) and the pace.
void resetUsageForTest();

}  // namespace tavrin
