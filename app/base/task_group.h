// TaskGroup: the owner of background tasks that would otherwise run detached (a tuning run, a
// setup job, calls to another instance). Each task runs on a thread of its own with a Context the
// group ends on cancel(); join waits until every task has returned, so shutdown neither leaves
// one running nor races it to the exit.
//
//   TaskGroup& jobs = ...;                      // one per owner, never freed
//   jobs.start("tune", [](const Context& ctx) { (void)runAutoTune(ctx); });
//   jobs.cancel();                              // Stop: the tasks under way end early
//   jobs.close(std::chrono::seconds(5));        // shutdown: cancel, refuse new ones, join
//
// Thread-safe. A task must return once its context ends; one that throws is logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "base/context.h"

namespace tavrin {

class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();  // close() without a limit
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a new thread with the group's current context. False (and `fn` not run) after
  // close(), or when no thread can be started.
  bool start(std::string name, std::function<void(const Context&)> fn);

  // Ends the context of every task under way; tasks started later get a fresh one.
  void cancel();

  // cancel(), then refuses every later start and waits up to `limit` (negative: no limit) for the
  // tasks under way to return. True when none is left.
  bool close(std::chrono::milliseconds limit);

  // How many tasks are under way.
  int running();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  WithCancel scope_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace tavrin
