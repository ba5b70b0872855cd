// PathSwapper: a thread that exchanges two paths (renameat2 RENAME_EXCHANGE, one atomic step each
// time) over and over until it is destroyed, so that whatever a test does meanwhile meets either
// one at any moment: a folder and a link to somewhere else, say. Tests only.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace tavrin {

class PathSwapper {
 public:
  PathSwapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) != 0) {
          error_ = errno;
          return;
        }
        swaps_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Stops with the two paths as they were at the start (an even number of exchanges).
  ~PathSwapper() {
    stop_ = true;
    thread_.join();
    if (error_ == 0 && swaps_ % 2 == 1) {
      ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
    }
  }
  PathSwapper(const PathSwapper&) = delete;
  PathSwapper& operator=(const PathSwapper&) = delete;

  // How many exchanges were made so far.
  long swaps() const { return swaps_.load(std::memory_order_relaxed); }
  // The errno of an exchange that failed (the thread then stopped); 0 while all succeed.
  int error() const { return error_.load(); }

 private:
  std::string a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::atomic<int> error_{0};
  std::thread thread_;
};

}  // namespace tavrin
