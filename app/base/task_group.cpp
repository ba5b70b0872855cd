/*
 * Runs each task on a detached thread and keeps a count of those under way, which stands in for
 * joining them. start counts a task before its thread exists, the thread uncounts it when the
 * function ends, and close waits for zero. The mutex covers the count, the closed flag and the
 * current scope.
 */
#include "base/task_group.h"

#include <exception>
#include <system_error>

#include "base/log.h"
#include "base/thread_start.h"

namespace tavrin {

TaskGroup::TaskGroup() : scope_(withCancel(Context())) {}

TaskGroup::~TaskGroup() { close(std::chrono::milliseconds(-1)); }

bool TaskGroup::start(std::string name, std::function<void(const Context&)> fn) {
  Context ctx;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ctx = scope_.ctx;
    ++running_;
  }
  // Notified under the lock: once a closer sees none running it may destroy the group, and this
  // thread touches nothing of it after the unlock.
  auto done = [this] {
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  };
  try {
    startThread([name = std::move(name), fn = std::move(fn), ctx, done] {
      try {
        fn(ctx);
      } catch (const std::exception& e) {
        logf("[{}] internal error: {}", name, e.what());
      }
      done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread will run done, so the count taken above is given back here; otherwise a close
    // without a limit would wait forever.
    done();
    return false;
  }
  return true;
}

void TaskGroup::cancel() {
  CancelFn cancelOld;
  {
    std::lock_guard lock(mu_);
    cancelOld = scope_.cancel;
    scope_ = withCancel(Context());
  }
  cancelOld();
}

bool TaskGroup::close(std::chrono::milliseconds limit) {
  CancelFn cancelAll;
  {
    std::lock_guard lock(mu_);
    // Set under the lock start checks it with: a racing task is either counted before this and
    // waited for, or refused.
    closed_ = true;
    cancelAll = scope_.cancel;
  }
  cancelAll();
  std::unique_lock lock(mu_);
  auto none = [this] { return running_ == 0; };
  if (limit.count() < 0) {
    cv_.wait(lock, none);
    return true;
  }
  return cv_.wait_for(lock, limit, none);
}

int TaskGroup::running() {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace tavrin
