#include "runtime/setup/usage.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/pace.h"
#include "base/thread_start.h"
#include "platform/fs.h"
#include "runtime/engine/engine.h"
#include "store/data_dir.h"
#include "store/stored_file.h"

namespace tavrin {
namespace {

struct Day {
  UsageBucket total;
  std::map<std::string, UsageBucket> byModel;
  std::map<std::string, UsageBucket> byEdition;
};

// The folder sizes of the report, measured again only after kSizesKeptFor: the page asks for the
// report every few seconds, and measuring walks the whole data directory.
constexpr std::time_t kSizesKeptFor = 5;

struct FolderSizes {
  std::string dataDir;  // the data directory measured (tests switch it)
  std::time_t at = 0;   // when, by the usage clock
  int64_t models = 0;
  int64_t data = 0;
};

struct Usage {
  std::mutex mu;
  // Guarded by mu:
  bool loaded = false;
  bool unreadable = false;  // usage.json exists but could not be read: never written over
  std::map<std::string, Day> days;
  bool savePending = false;
  uint64_t saveGen = 0;  // the pending save's number; the saver writes only the one it waited for
  std::chrono::steady_clock::time_point pendingSince;
  bool saverStopped = false;  // shutdown: changes are saved by their caller from now on
  int saves = 0;
  UsagePace pace;
  std::condition_variable_any changed;  // a save became pending
  // The thread that saves a few seconds after a change, started with the first change; stopped
  // and joined by stopUsageSaves (moved out under mu, joined outside it).
  std::jthread saver;

  std::mutex sizesMu;  // taken alone, never with mu: measuring the folders is slow
  FolderSizes sizes;   // guarded by sizesMu
};

Usage& usage() {
  static Usage* const u = new Usage();
  return *u;
}

std::string usagePath() { return pathIn({"usage.json"}); }

std::time_t nowLocked(const Usage& u) { return u.pace.now ? u.pace.now() : std::time(nullptr); }

std::chrono::milliseconds saveDelayLocked(const Usage& u) {
  if (u.pace.saveDelay.count() > 0) return u.pace.saveDelay;
  return testPace() ? std::chrono::milliseconds(50) : std::chrono::milliseconds(3000);
}

// The local calendar date of `t`.
std::chrono::year_month_day localDate(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

std::string dateKey(const std::chrono::year_month_day& d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// "YYYY-MM-DD" naming a real date, else nothing.
std::optional<std::chrono::year_month_day> parseDateKey(const std::string& key) {
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
  }
  const std::chrono::year_month_day d{
      std::chrono::year{std::stoi(key.substr(0, 4))},
      std::chrono::month{static_cast<unsigned>(std::stoi(key.substr(5, 2)))},
      std::chrono::day{static_cast<unsigned>(std::stoi(key.substr(8, 2)))}};
  if (!d.ok()) return std::nullopt;
  return d;
}

// Times stay finite (JSON holds no infinity).
double addSat(double a, double b) {
  const double sum = a + b;
  if (std::isfinite(sum)) return sum;
  if (std::isnan(sum)) return 0;
  return sum > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
}

// Counts held at their largest value: a stored file or a server may bring absurd figures, and
// years of counting must never turn a total negative.
void add(UsageBucket& to, const UsageBucket& b) {
  to.responses = addCounts(to.responses, b.responses);
  to.prompt = addCounts(to.prompt, b.prompt);
  to.cached = addCounts(to.cached, b.cached);
  to.output = addCounts(to.output, b.output);
  to.seconds = addSat(to.seconds, b.seconds);
  to.ttft = addSat(to.ttft, b.ttft);
  to.tool_calls = addCounts(to.tool_calls, b.tool_calls);
  to.images = addCounts(to.images, b.images);
  to.mission = addCounts(to.mission, b.mission);
}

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
  u.loaded = true;
  const std::string path = usagePath();
  auto text = readStoredFile(path, kGrowingFileLimit);
  auto j = text ? parseJSON(*text) : Result<Json>(fail(text.error()));
  // Anything but a missing file or one that does not parse (a FIFO, a link, a file over the limit,
  // a failed read) is left as it is and never written over.
  if (!j && !j.error().is(ErrorCode::kNotFound) && !j.error().is(ErrorCode::kInvalidArgument)) {
    u.unreadable = true;
    logf("[usage] reading usage.json: {} (it is left as it is)", j.error().message());
    return;
  }
  if (!j && j.error().code() == ErrorCode::kNotFound) return;
  // A day that is not a record would be dropped by the next save: such a file is broken too.
  const bool days = j && j->is_object() &&
                    std::all_of(j->begin(), j->end(), [](const Json& d) { return d.is_object(); });
  if (!days) {
    // Broken: counting starts empty, and the old file is kept beside the next save.
    if (auto kept = keepBrokenCopy(path); !kept) {
      u.unreadable = true;
      logf("[usage] keeping broken usage.json: {}", kept.error().message());
    }
    return;
  }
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

// Writes the days when a save is pending: the one numbered `gen`, or any when `gen` is empty.
// The lock is held across the write so that two saves never race on the file (the write is
// small).
void saveLocked(Usage& u, std::optional<uint64_t> gen) {
  if (!u.savePending || (gen && *gen != u.saveGen)) return;
  u.savePending = false;
  if (u.unreadable) return;
  ++u.saves;
  if (auto ok = writeJSON(usagePath(), daysJSONLocked(u)); !ok) {
    logf("[usage] saving usage.json: {}", ok.error().message());
  }
}

void saveNow(std::optional<uint64_t> gen) {
  Usage& u = usage();
  std::lock_guard lock(u.mu);
  saveLocked(u, gen);
}

// The saver: waits for a pending save, then for its delay, then writes. A stop request ends it
// at once; stopUsageSaves writes what is pending after the join.
void runSaver(std::stop_token stop) {
  Usage& u = usage();
  std::unique_lock lock(u.mu);
  while (!stop.stop_requested()) {
    if (!u.changed.wait(lock, stop, [&u] { return u.savePending; })) return;
    const uint64_t gen = u.saveGen;
    const auto due = u.pendingSince + saveDelayLocked(u);
    // Wakes only for the stop (or when the pending save was taken by a flush or a reset).
    u.changed.wait_until(lock, stop, due, [&u, gen] { return !u.savePending || u.saveGen != gen; });
    if (stop.stop_requested()) return;
    saveLocked(u, gen);
  }
}

// A time statistic in seconds: 0 unless a finite, non-negative number of a sane size (sums of
// absurd values would end as infinity, which JSON cannot hold).
double statReal(const std::map<std::string, Json>& stats, const char* key) {
  constexpr double kMaxSeconds = 1e12;
  auto it = stats.find(key);
  if (it == stats.end() || !it->second.is_number()) return 0;
  const double v = it->second.get<double>();
  return std::isfinite(v) && v >= 0 && v < kMaxSeconds ? v : 0;
}

Json kvRows(const std::map<std::string, UsageBucket>& m) {
  std::vector<std::pair<std::string, UsageBucket>> rows(m.begin(), m.end());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.output > b.second.output; });
  Json out = Json::array();
  for (const auto& [id, b] : rows) out.push_back(Json{{"id", id}, {"usage", usageBucketToJSON(b)}});
  return out;
}

}  // namespace

int64_t statCount(const std::map<std::string, Json>& stats, const char* key) {
  auto it = stats.find(key);
  if (it == stats.end() || !it->second.is_number()) return 0;
  if (it->second.is_number_unsigned()) {
    const uint64_t v = it->second.get<uint64_t>();
    return v > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(v);
  }
  if (it->second.is_number_integer()) return std::max<int64_t>(0, it->second.get<int64_t>());
  const double v = it->second.get<double>();
  if (!std::isfinite(v) || v < 0 || v >= 9.2e18) return 0;
  return static_cast<int64_t>(v);
}

int64_t addCounts(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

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
  b.prompt = statCount(stats, "prompt");
  b.cached = statCount(stats, "cached");
  b.output = statCount(stats, "tokens");
  b.seconds = statReal(stats, "seconds");
  b.ttft = statReal(stats, "ttft");
  b.tool_calls = toolCalls;
  b.mission = source == "mission" ? 1 : 0;
  usageAddBucket(modelID, edition, b);
}

void usageAddBucket(const std::string& modelID, const std::string& edition, const UsageBucket& b) {
  Usage& u = usage();
  {
    std::lock_guard lock(u.mu);
    loadLocked(u);
    Day& d = u.days[dateKey(localDate(nowLocked(u)))];
    add(d.total, b);
    if (!modelID.empty()) add(d.byModel[modelID], b);
    if (!edition.empty()) add(d.byEdition[edition], b);
    if (u.savePending) return;
    u.savePending = true;
    ++u.saveGen;
    u.pendingSince = std::chrono::steady_clock::now();
    if (!u.saverStopped && !u.saver.joinable()) {
      try {
        u.saver = startJThread(runSaver);
      } catch (const std::system_error&) {
        // No thread to spare: this change is saved now, and the next one tries again.
      }
    }
    if (u.saverStopped || !u.saver.joinable()) {
      saveLocked(u, std::nullopt);
      return;
    }
  }
  u.changed.notify_all();
}

Json usageDaysJSON() {
  Usage& u = usage();
  std::lock_guard lock(u.mu);
  loadLocked(u);
  return daysJSONLocked(u);
}

void flushUsage() { saveNow(std::nullopt); }

void stopUsageSaves() {
  Usage& u = usage();
  std::jthread saver;
  {
    std::lock_guard lock(u.mu);
    u.saverStopped = true;
    saver = std::move(u.saver);
  }
  if (saver.joinable()) {
    saver.request_stop();
    saver.join();
  }
  flushUsage();
}

Json usageReport() {
  using std::chrono::days;
  using std::chrono::sys_days;
  Usage& u = usage();
  UsageBucket today, week, month, all;
  std::map<std::string, UsageBucket> byModel, byEdition;
  Json dayList = Json::array();
  {
    std::lock_guard lock(u.mu);
    loadLocked(u);
    const sys_days now{localDate(nowLocked(u))};
    for (const auto& [key, d] : u.days) {
      auto date = parseDateKey(key);
      if (!date) continue;
      const auto age = (now - sys_days{*date}).count();
      add(all, d.total);
      if (age == 0) add(today, d.total);
      if (age >= 0 && age < 7) add(week, d.total);
      if (age >= 0 && age < 30) {
        add(month, d.total);
        for (const auto& [id, b] : d.byModel) add(byModel[id], b);
        for (const auto& [id, b] : d.byEdition) add(byEdition[id], b);
      }
    }
    for (int back = 13; back >= 0; --back) {
      const std::string key = dateKey(std::chrono::year_month_day{now - days{back}});
      UsageBucket t;
      if (auto it = u.days.find(key); it != u.days.end()) t = it->second.total;
      dayList.push_back(Json{{"day", key},
                             {"output", t.output},
                             {"prompt", addCounts(t.prompt, t.cached)},
                             {"responses", t.responses}});
    }
  }
  Json o = Json::object();
  o["today"] = usageBucketToJSON(today);
  o["week"] = usageBucketToJSON(week);
  o["month"] = usageBucketToJSON(month);
  o["all"] = usageBucketToJSON(all);
  o["days"] = std::move(dayList);
  o["by_model"] = kvRows(byModel);
  o["by_edition"] = kvRows(byEdition);
  o["engine"] = chatEngine().snapshot();
  std::time_t now;
  {
    std::lock_guard lock(u.mu);
    now = nowLocked(u);
  }
  {
    // Held while measuring, so that callers at the same moment wait for one walk instead of each
    // making their own.
    std::lock_guard lock(u.sizesMu);
    FolderSizes& z = u.sizes;
    const std::string dir = dataDir();
    if (z.dataDir != dir || now < z.at || now - z.at >= kSizesKeptFor) {
      z.dataDir = dir;
      z.at = now;
      z.models = dirSize(pathIn({"models"}));
      z.data = dirSize(dir);
    }
    o["models_bytes"] = z.models;
    o["data_bytes"] = z.data;
  }
  return o;
}

int64_t dirSize(const std::string& dir) {
  namespace fs = std::filesystem;
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code statErr;
    const fs::file_status st = it->symlink_status(statErr);
    if (statErr || !fs::is_regular_file(st)) continue;
    const auto size = it->file_size(statErr);
    if (!statErr) total = addCounts(total, static_cast<int64_t>(size));
  }
  return total;
}

void setUsagePaceForTest(UsagePace pace) {
  Usage& u = usage();
  std::lock_guard lock(u.mu);
  u.pace = std::move(pace);
}

int usageSavesForTest() {
  Usage& u = usage();
  std::lock_guard lock(u.mu);
  return u.saves;
}

void resetUsageForTest() {
  Usage& u = usage();
  std::jthread saver;
  {
    std::lock_guard lock(u.mu);
    saver = std::move(u.saver);
  }
  if (saver.joinable()) {
    saver.request_stop();
    saver.join();
  }
  {
    std::lock_guard lock(u.sizesMu);
    u.sizes = FolderSizes{};
  }
  std::lock_guard lock(u.mu);
  u.saverStopped = false;
  u.loaded = false;
  u.unreadable = false;
  u.days.clear();
  u.savePending = false;
  ++u.saveGen;
  u.saves = 0;
  u.pace = UsagePace{};
}

}  // namespace tavrin
