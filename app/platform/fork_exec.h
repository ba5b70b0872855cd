// The fork and exec underneath spawnProcess, and the one thread that forks the children that die
// with the program. Internal to the platform layer.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrin::platform_internal {

struct ForkPlan {
  std::string path;
  std::vector<std::string> argvStore;
  std::vector<std::string> envStore;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string dir;
  int stdinFd = -1;   // child side, >= 3
  int stdoutFd = -1;  // child side, >= 3
  int stderrFd = -1;  // child side, >= 3
  bool hidden = true;
  bool deathSignal = false;
  int maxFd = 1024;  // fallback bound for marking descriptors close-on-exec
};

// Moves `fd` to a number >= 3 (close-on-exec), so that putting the child's 0, 1 and 2 in place
// never overwrites another of its sources. Our own 0-2 may be closed, making open() return them.
// Returns the new descriptor, or -1 with errno set.
int liftFd(int fd);

// Forks and execs `plan`. Only async-signal-safe calls happen in the child before exec. Returns the
// pid; errors name the failing step ("chdir <dir>", "starting <path>", "fork", "creating pipe").
Result<int> forkExec(ForkPlan& plan);

// The one thread that forks kill-with-parent children: the parent-death signal follows the thread
// that forked, so it must outlive every such child. Never stops.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner();
    return *s;
  }
  template <typename F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    {
      std::lock_guard lock(mu_);
      q_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  Spawner();
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;  // guarded by mu_
};

}  // namespace tavrin::platform_internal
