// Pieces shared by the engine's source files: the one-shot exit signal and the record of one
// started server process. Included only from app/runtime.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "platform/process.h"

namespace tavrin {

// Fires once; any number of threads wait for it. Thread-safe.
class OnceSignal {
 public:
  void fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // Waits until the signal fires, ctx ends or `until` passes. True when it fired.
  bool waitUntil(const Context& ctx, SteadyTime until) const {
    auto watch = ctx.onDone([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return fired_ || ctx.done(); });
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;  // guarded by mu_
};

// One started llama-server process. Read-only after the spawn except as noted.
struct EngineAttempt {
  std::unique_ptr<ChildProcess> child;
  int port = 0;
  std::string key;  // the server's key (engine_key.h)
  // logs/engine.log; written and closed by the supervisor only. Null when it could not be opened.
  struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, CloseFile> log;
  OnceSignal exited;
  // The first unread fatal-looking line; a second one is dropped while the first waits.
  Channel<std::string> fatal{1};
  // Set by the supervisor thread as its last step.
  std::atomic<bool> finished{false};
  // Guarded by Engine::mu_: Start marked this server ready, so its end without Stop is a crash.
  bool live = false;
};

}  // namespace tavrin
