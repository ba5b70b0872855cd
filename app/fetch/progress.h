// Progress: the state of one long job (setup, installs, model downloads) as the page shows it: a
// step code, the item being fetched, bytes done of total, speed, time left, the last error, a
// running flag and the last 60 log lines. Every change goes through set() or logf() under the
// record's lock, so readers on other threads always see a consistent record.
// Thread-safe.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace tavrin {

// The fields of a Progress record. `download` writes item, done, total, speed and eta only; stage,
// error and running belong to the job that owns the record.
struct ProgressState {
  std::string stage;  // short code of the current step ("engine", "model", "done", ...)
  std::string item;   // what is being fetched or verified, as the user reads it
  int64_t done = 0;   // bytes done so far
  int64_t total = 0;  // bytes expected; 0 when unknown
  double speed = 0;   // bytes per second
  int64_t eta = 0;    // seconds left
  std::string error;  // the job's last error
  bool running = false;
  std::vector<std::string> log;  // the last kMaxLines lines, oldest first
};

class Progress {
 public:
  static constexpr size_t kMaxLines = 60;

  // Runs `change` on the record with its lock held. `change` must not call back into this record.
  void set(const std::function<void(ProgressState&)>& change);

  // Formats the text, puts the local time ("15:04:05 ") in front, appends the line to the log
  // (keeping the last 60) and writes "[setup] <line>" to the program log.
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    addLine(fmt::format(format, std::forward<Args>(args)...));
  }
  void addLine(std::string_view text);

  // A copy of the record.
  ProgressState get() const;

  // From now on calls `watch` with the record after each change (set, addLine), on the changing
  // thread with the lock held: every state reaches it once, in order, which a reader polling get()
  // cannot promise. An empty function stops it. `watch` must not call back into this record.
  void watchForTest(std::function<void(const ProgressState&)> watch);

  // The record as a JSON object with the nine keys done, error, eta, item, log, running, speed,
  // stage and total (a map, so in key order).
  Json snapshot() const;

 private:
  mutable std::mutex mu_;
  ProgressState s_;  // guarded by mu_
  std::function<void(const ProgressState&)> watch_;  // guarded by mu_
};

}  // namespace tavrin
