/*
 * Adds up usage counters per day in memory and writes them to usage.json from a delayed background
 * thread. recordUsage turns a reply's statistics into a bucket for usageAddBucket, which loads the
 * file on first use, adds to today and schedules a save. saveNow copies the days under the mutex
 * but writes after releasing it, so counting doesn't wait for that write. Functions ending in
 * Locked expect the caller to hold the mutex.
 */
#include "runtime/usage.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/pace.h"
#include "base/thread_start.h"
#include "store/data_dir.h"

namespace tavrin {
namespace {

// The parts can add up to less than the total, because a count without a model or edition name
// goes into the total alone.
struct Day {
  UsageBucket total;
  std::map<std::string, UsageBucket> byModel;
  std::map<std::string, UsageBucket> byEdition;
};

struct Usage {
  std::mutex mu;
  // Guarded by mu:
  bool loaded = false;
  std::map<std::string, Day> days;
  // Set by the first change and cleared when a save takes its copy. Changes made in between go out
  // with the save already scheduled.
  bool savePending = false;
};

// Never deleted, so a detached save thread that is still sleeping at exit doesn't find it
// destroyed.
Usage& usage() {
  static Usage* const u = new Usage();
  return *u;
}

std::string usagePath() { return pathIn({"usage.json"}); }

std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give "2024-01". The zero padding
  // makes the map's text order the date order.
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// A new counter must be added here and in both JSON functions, or it is lost when summing or
// saving.
void add(UsageBucket& to, const UsageBucket& b) {
  to.responses += b.responses;
  to.prompt += b.prompt;
  to.cached += b.cached;
  to.output += b.output;
  to.seconds += b.seconds;
  to.ttft += b.ttft;
  to.tool_calls += b.tool_calls;
  to.images += b.images;
  to.mission += b.mission;
}

// A null pointer or a value that is no object gives an empty map, so a day without this breakdown
// still loads.
std::map<std::string, UsageBucket> bucketMap(const Json* j) {
  std::map<std::string, UsageBucket> out;
  if (j == nullptr || !j->is_object()) return out;
  for (const auto& [k, v] : j->items()) out[k] = usageBucketFromJSON(v);
  return out;
}

Json bucketMapJSON(const std::map<std::string, UsageBucket>& m) {
  Json out = Json::object();
  for (const auto& [k, b] : m) out[k] = usageBucketToJSON(b);
  return out;
}

void loadLocked(Usage& u) {
  if (u.loaded) return;
  // Set before reading, so a missing or broken file isn't read again on each call.
  u.loaded = true;
  auto j = readJSON(usagePath());
  if (!j || !j->is_object()) return;  // missing or broken: an empty record
  for (const auto& [key, v] : j->items()) {
    if (!v.is_object()) continue;
    Day d;
    if (const Json* t = member(v, "total")) d.total = usageBucketFromJSON(*t);
    d.byModel = bucketMap(member(v, "by_model"));
    d.byEdition = bucketMap(member(v, "by_edition"));
    u.days[key] = std::move(d);
  }
}

Json daysJSONLocked(const Usage& u) {
  Json out = Json::object();
  for (const auto& [key, d] : u.days) {
    Json day = Json::object();
    day["total"] = usageBucketToJSON(d.total);
    day["by_model"] = bucketMapJSON(d.byModel);
    day["by_edition"] = bucketMapJSON(d.byEdition);
    out[key] = std::move(day);
  }
  return out;
}

void saveNow() {
  Usage& u = usage();
  Json days;
  {
    std::lock_guard lock(u.mu);
    if (!u.savePending) return;
    // Cleared under the same lock as the copy. A change during the write then finds no save
    // pending and schedules its own, so it isn't left out.
    u.savePending = false;
    days = daysJSONLocked(u);
  }
  if (auto ok = writeJSON(usagePath(), days); !ok) {
    logf("[usage] saving usage.json: {}", ok.error().message());
  }
}

// Reads through double, so 30.0 counts as 30 and 12.9 as 12.
int64_t statInt(const std::map<std::string, Json>& stats, const char* key) {
  auto it = stats.find(key);
  if (it == stats.end() || !it->second.is_number()) return 0;
  return static_cast<int64_t>(it->second.get<double>());
}

double statReal(const std::map<std::string, Json>& stats, const char* key) {
  auto it = stats.find(key);
  if (it == stats.end() || !it->second.is_number()) return 0;
  return it->second.get<double>();
}

}  // namespace

Json usageBucketToJSON(const UsageBucket& b) {
  return Json{{"responses", b.responses},   {"prompt", b.prompt},   {"cached", b.cached},
              {"output", b.output},         {"seconds", b.seconds}, {"ttft", b.ttft},
              {"tool_calls", b.tool_calls}, {"images", b.images},   {"mission", b.mission}};
}

UsageBucket usageBucketFromJSON(const Json& j) {
  UsageBucket b;
  readInt(j, "responses", b.responses);
  readInt(j, "prompt", b.prompt);
  readInt(j, "cached", b.cached);
  readInt(j, "output", b.output);
  readDouble(j, "seconds", b.seconds);
  readDouble(j, "ttft", b.ttft);
  readInt(j, "tool_calls", b.tool_calls);
  readInt(j, "images", b.images);
  readInt(j, "mission", b.mission);
  return b;
}

void recordUsage(const std::string& modelID, const std::string& edition, const std::string& source,
                 const std::map<std::string, Json>& stats, int64_t toolCalls) {
  UsageBucket b;
  b.responses = 1;
  b.prompt = statInt(stats, "prompt");
  b.cached = statInt(stats, "cached");
  b.output = statInt(stats, "tokens");
  b.seconds = statReal(stats, "seconds");
  b.ttft = statReal(stats, "ttft");
  b.tool_calls = toolCalls;
  b.mission = source == "mission" ? 1 : 0;
  usageAddBucket(modelID, edition, b);
}

void usageAddBucket(const std::string& modelID, const std::string& edition, const UsageBucket& b) {
  Usage& u = usage();
  bool schedule = false;
  {
    std::lock_guard lock(u.mu);
    loadLocked(u);
    // Creates the day on its first count, so midnight needs no separate step.
    Day& d = u.days[today()];
    add(d.total, b);
    if (!modelID.empty()) add(d.byModel[modelID], b);
    if (!edition.empty()) add(d.byEdition[edition], b);
    if (!u.savePending) {
      u.savePending = true;
      schedule = true;
    }
  }
  // The lock is already released here, as it must be: the fallback below calls saveNow, which
  // takes the same mutex.
  if (!schedule) return;
  const auto delay = testPace() ? std::chrono::milliseconds(50) : std::chrono::milliseconds(3000);
  try {
    startThread([delay] {
      std::this_thread::sleep_for(delay);
      saveNow();
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the save happens at once. Otherwise the pending flag would stay set and
    // keep later changes from scheduling a save.
    saveNow();
  }
}

Json usageDaysJSON() {
  Usage& u = usage();
  std::lock_guard lock(u.mu);
  loadLocked(u);
  return daysJSONLocked(u);
}

// The delayed thread, waking later, finds nothing pending and returns without writing, unless new
// counts have arrived.
void flushUsage() { saveNow(); }

void resetUsageForTest() {
  Usage& u = usage();
  std::lock_guard lock(u.mu);
  u.loaded = false;
  u.days.clear();
  u.savePending = false;
}

}  // namespace tavrin
