// CachedThreads: runs every submitted job at once on a thread of its own — an idle thread when one
// is waiting, else a new one — so no job ever waits behind another. A thread that finishes its job
// waits a while for the next one before it ends, which spares thread creation when many short
// jobs (connections opened and dropped) come at once. Threads are detached; each keeps the shared
// state alive. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"

namespace tavrin {

class CachedThreads {
 public:
  explicit CachedThreads(std::chrono::milliseconds idleLinger = std::chrono::seconds(5));
  // Lets idle threads end now; running jobs finish on their own.
  ~CachedThreads();
  CachedThreads(const CachedThreads&) = delete;
  CachedThreads& operator=(const CachedThreads&) = delete;

  // Starts `job` on an idle or new thread. Errors: kUnavailable when no thread can be created and
  // none is idle (the job is dropped).
  [[nodiscard]] Result<void> submit(std::function<void()> job);

  // Threads alive (busy or idle) and threads idle (tests).
  size_t threadCountForTest() const;
  size_t idleCountForTest() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tavrin
