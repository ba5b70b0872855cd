/*
 * Runs each job on a thread that then lingers for another. A submit either queues the job for a
 * spare idle thread or starts a new thread, so no job waits behind a running one. Threads are
 * detached and share the state by pointer, so it outlives the pool object while they need it.
 */
#include "base/cached_threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/thread_start.h"

namespace tavrin {

struct CachedThreads::State {
  const std::chrono::milliseconds linger;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu:
  std::deque<std::function<void()>> jobs;
  size_t idle = 0;     // threads waiting for a job
  size_t threads = 0;  // threads alive
  bool stopping = false;

  explicit State(std::chrono::milliseconds l) : linger(l) {}

  static void work(const std::shared_ptr<State>& s, std::function<void()> job) {
    for (;;) {
      job();
      // Frees what the job captured before the wait, and outside the lock.
      job = nullptr;
      std::unique_lock lock(s->mu);
      ++s->idle;
      s->cv.wait_for(lock, s->linger, [&] { return !s->jobs.empty() || s->stopping; });
      --s->idle;
      // The queue decides, not the timeout or the stop: a job queued at the last moment is still
      // run.
      if (s->jobs.empty()) {
        --s->threads;
        return;
      }
      job = std::move(s->jobs.front());
      s->jobs.pop_front();
    }
  }
};

CachedThreads::CachedThreads(std::chrono::milliseconds idleLinger)
    : s_(std::make_shared<State>(idleLinger)) {}

CachedThreads::~CachedThreads() {
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  // Wakes the idle threads but waits for none; running jobs may finish after this object is gone.
  s_->cv.notify_all();
}

Result<void> CachedThreads::submit(std::function<void()> job) {
  {
    std::lock_guard lock(s_->mu);
    // Every queued job needs an idle thread of its own; a woken thread may not have taken its job
    // yet, so compare with the whole queue.
    if (s_->idle > s_->jobs.size()) {
      s_->jobs.push_back(std::move(job));
      s_->cv.notify_one();
      return {};
    }
    // Counted before the start, so the thread's own decrement cannot come first; a failed start
    // takes it back.
    ++s_->threads;
  }
  try {
    startThread([s = s_, job = std::move(job)]() mutable {
      State::work(s, std::move(job));
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(s_->mu);
    --s_->threads;
    return fail(Error::unavailable(std::string("starting a thread: ") + e.what()));
  }
  return {};
}

size_t CachedThreads::threadCountForTest() const {
  std::lock_guard lock(s_->mu);
  return s_->threads;
}

size_t CachedThreads::idleCountForTest() const {
  std::lock_guard lock(s_->mu);
  return s_->idle;
}

}  // namespace tavrin
