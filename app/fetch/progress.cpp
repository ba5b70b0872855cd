/*
 * Keeps one shared record of a job's state behind a mutex. Changes and log lines edit it under the
 * lock and then hand it to the watcher, if one is set, before the lock is released. Readers get
 * copies, so later changes do not reach them.
 */
#include "fetch/progress.h"

#include <ctime>

#include "base/log.h"

namespace tavrin {

void Progress::set(const std::function<void(ProgressState&)>& change) {
  std::lock_guard lock(mu_);
  change(s_);
  if (watch_) watch_(s_);
}

void Progress::addLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills this call's own tm, where localtime would share one between threads.
  localtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &tm);
  std::string line = std::string(stamp) + std::string(text);
  {
    std::lock_guard lock(mu_);
    s_.log.push_back(line);
    // With 61 lines, 61 - 60 = 1 goes from the front, so the oldest is dropped.
    if (s_.log.size() > kMaxLines) {
      s_.log.erase(s_.log.begin(), s_.log.begin() + static_cast<long>(s_.log.size() - kMaxLines));
    }
    if (watch_) watch_(s_);
  }
  // Outside the record's lock: the program log takes its own.
  tavrin::logf("[setup] {}", line);
}

void Progress::watchForTest(std::function<void(const ProgressState&)> watch) {
  std::lock_guard lock(mu_);
  watch_ = std::move(watch);
}

ProgressState Progress::get() const {
  std::lock_guard lock(mu_);
  return s_;
}

Json Progress::snapshot() const {
  std::lock_guard lock(mu_);
  Json o = Json::object();
  o["done"] = s_.done;
  o["error"] = s_.error;
  o["eta"] = s_.eta;
  o["item"] = s_.item;
  o["log"] = s_.log;
  o["running"] = s_.running;
  o["speed"] = s_.speed;
  o["stage"] = s_.stage;
  o["total"] = s_.total;
  return o;
}

}  // namespace tavrin
