#include "fetch/dest_lock.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Destinations held by calls of this process.
class DestLocks {
 public:
  // Waits until no call holds `key`, then holds it. False when ctx ended first.
  bool acquire(const Context& ctx, const std::string& key) {
    // The callback takes mu_, so the watch is dropped only after the lock is released.
    DoneWatch watch = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ctx.done() || !held_.contains(key); });
    if (ctx.done()) return false;
    held_.insert(key);
    return true;
  }

  void release(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      held_.erase(key);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;  // guarded by mu_
};

DestLocks& destLocks() {
  static DestLocks* locks = new DestLocks();  // never freed: downloads may run during exit
  return *locks;
}

// One path per file, however the caller spelled it.
std::string destKey(const std::string& dest) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(dest, ec);
  if (ec) p = fs::absolute(dest, ec).lexically_normal();
  return ec ? dest : p.string();
}

}  // namespace

DestLock::DestLock(const std::string& dest) : key_(destKey(dest)) {}

DestLock::~DestLock() {
  if (held_) destLocks().release(key_);
}

bool DestLock::acquire(const Context& ctx) { return held_ = destLocks().acquire(ctx, key_); }

}  // namespace tavrin
