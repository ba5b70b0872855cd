// HangupWatcher: notices when the peer of a connected socket goes away (closes or resets it)
// while nobody is reading from that socket, and runs a callback once. One watcher thread serves
// every registered socket. Thread-safe.
//
//   auto id = watcher.watch(fd, [cancel] { cancel(); });
//   ... handle the request ...
//   watcher.unwatch(id);  // before the socket is closed
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/error.h"

namespace tavrin {

class HangupWatcher {
 public:
  // Starts the watcher thread. Errors: kIO when the kernel objects cannot be made.
  [[nodiscard]] static Result<std::unique_ptr<HangupWatcher>> create();
  // Stops and joins the watcher thread; pending callbacks are not run.
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Runs `onHangup` once, on the watcher thread, when the peer of `fd` has closed its side or the
  // connection failed. Keep it short and non-blocking. Returns an id for unwatch; 0 when the
  // socket could not be watched (the callback then never runs).
  // REQUIRES: `fd` stays open until unwatch(id) has returned.
  uint64_t watch(int fd, std::function<void()> onHangup);
  // Stops watching. After it returns the callback is not running and will not run. Id 0 is ignored.
  void unwatch(uint64_t id);

 private:
  HangupWatcher(int epollFd, int wakeFd);
  void run(std::stop_token st);

  const int epollFd_;
  const int wakeFd_;
  // Held while a callback runs, so that unwatch can wait for it. Taken before mu_.
  std::mutex callbackMu_;
  std::mutex mu_;
  // Guarded by mu_:
  struct Entry {
    int fd;
    std::function<void()> fn;
  };
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t nextId_ = 1;
  std::jthread thread_;
};

}  // namespace tavrin
