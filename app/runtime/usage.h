// Usage accounting: the program's own work counted per local calendar day — replies, tokens read
// and written, time spent, tool calls and images — in total, per model and per edition. Counts
// live in memory, are loaded from usage.json on first use and saved there a few seconds after they
// change. Thread-safe: one mutex over the days and the pending save.
#pragma once

#include <cstdint>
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
// "seconds" and "ttft" (each any JSON number, 0 when missing or not a number), the tool calls,
// and mission 1 for source "mission".
void recordUsage(const std::string& modelID, const std::string& edition, const std::string& source,
                 const std::map<std::string, Json>& stats, int64_t toolCalls);

// Adds `add` to today's total and, when named, to the model's and the edition's buckets; then
// schedules a save of usage.json 3 s later unless one is pending.
void usageAddBucket(const std::string& modelID, const std::string& edition, const UsageBucket& add);

// The stored days as usage.json holds them: {"YYYY-MM-DD": {total, by_model, by_edition}}.
Json usageDaysJSON();

// Writes usage.json now when a save is pending (shutdown, tests).
void flushUsage();

// Tests: forget the days in memory (the next use loads usage.json again).
void resetUsageForTest();

}  // namespace tavrin
