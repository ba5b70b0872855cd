// Channel<T>: a bounded queue that carries data between threads. Senders either drop on a full
// queue (trySend) or wait (send); receivers wait until an item arrives, the channel is closed and
// drained, or their Context ends. Safe for any number of senders and receivers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace tavrin {

template <typename T>
class Channel {
 public:
  // REQUIRES: capacity > 0.
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `v` when there is room and the channel is open; never blocks. Returns false when the
  // item was dropped.
  bool trySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || q_.size() >= capacity_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for room. Returns false when the channel closed or ctx ended first.
  bool send(const Context& ctx, T v) {
    auto watch = ctx.onDone([this] { wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || q_.size() < capacity_ || ctx.done(); });
    if (closed_ || ctx.done()) return false;
    q_.push_back(std::move(v));
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  // Waits for an item. nullopt when the channel is closed and empty, or ctx ended.
  std::optional<T> recv(const Context& ctx = Context()) {
    auto watch = ctx.onDone([this] { wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_ || ctx.done(); });
    return popLocked();
  }

  // Like recv, but also gives up at `until`.
  std::optional<T> recvUntil(const Context& ctx, SteadyTime until) {
    auto watch = ctx.onDone([this] { wake(); });
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return !q_.empty() || closed_ || ctx.done(); });
    return popLocked();
  }

  std::optional<T> tryRecv() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  // Stops further sends; receivers still drain what is queued. Idempotent.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  void wake() {
    // Taking the lock orders the wake-up after a waiter's predicate check.
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace tavrin
