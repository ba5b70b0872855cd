#include "base/thread_start.h"

#include <atomic>

namespace tavrin {
namespace {

// Set once at start-up and read by every thread start; atomic so a late set is still no race.
std::atomic<ThreadStartHook> gHook{nullptr};

void runHook() {
  if (ThreadStartHook hook = gHook.load(std::memory_order_acquire)) hook();
}

}  // namespace

void setThreadStartHook(ThreadStartHook hook) { gHook.store(hook, std::memory_order_release); }

std::thread startThread(std::move_only_function<void()> job) {
  return std::thread([job = std::move(job)]() mutable {
    runHook();
    job();
  });
}

std::jthread startJThread(std::move_only_function<void(std::stop_token)> job) {
  return std::jthread([job = std::move(job)](std::stop_token st) mutable {
    runHook();
    job(std::move(st));
  });
}

}  // namespace tavrin
