// Context: cancellation, deadline and request-scoped values passed to everything that waits or
// does I/O. A child ends when its parent ends. Cancel reasons are "context canceled" and
// "context deadline exceeded". Contexts are cheap handles: copy them freely; every method is
// safe to call from any thread.
//
//   auto [ctx, cancel] = withTimeout(parent, std::chrono::seconds(5));
//   while (!ctx.done()) { ...; if (!sleepFor(ctx, 100ms)) break; }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace tavrin {

namespace context_internal {
struct CancelState;
struct ValueNode;
}  // namespace context_internal

using SteadyTime = std::chrono::steady_clock::time_point;

// Registration of a callback made with Context::onDone; dropping it unregisters the callback and,
// when the callback is running on another thread at that moment, waits for it to return (so do
// not drop it while holding a lock the callback takes).
class DoneWatch {
 public:
  DoneWatch() = default;
  DoneWatch(std::weak_ptr<context_internal::CancelState> s, uint64_t id)
      : s_(std::move(s)), id_(id) {}
  DoneWatch(DoneWatch&& o) noexcept { *this = std::move(o); }
  DoneWatch& operator=(DoneWatch&& o) noexcept;
  DoneWatch(const DoneWatch&) = delete;
  DoneWatch& operator=(const DoneWatch&) = delete;
  ~DoneWatch() { reset(); }
  void reset();

 private:
  std::weak_ptr<context_internal::CancelState> s_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, carries no values.
  Context() = default;
  static Context background() { return Context(); }

  // True once cancelled or past the deadline.
  bool done() const;
  // Why the context ended: Error::canceled() or Error::deadline(); nullopt while live.
  std::optional<Error> err() const;
  std::optional<SteadyTime> deadline() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it already has). `fn` runs
  // on the cancelling thread with no context lock held; keep it short and non-blocking. The
  // registration ends with the returned handle.
  [[nodiscard]] DoneWatch onDone(std::function<void()> fn) const;

  // Blocks until the context ends or `until` passes. Returns true when the context ended.
  bool waitUntil(SteadyTime until) const;

  // The value stored under `key` by withValue in this context or an ancestor; null when none.
  std::shared_ptr<void> value(const void* key) const;
  template <typename T>
  std::shared_ptr<T> valueAs(const void* key) const {
    return std::static_pointer_cast<T>(value(key));
  }

 private:
  friend struct ContextFactory;
  std::shared_ptr<context_internal::CancelState> c_;
  std::shared_ptr<const context_internal::ValueNode> v_;
};

// Ends the context it belongs to with "context canceled"; later calls do nothing. Copyable.
using CancelFn = std::function<void()>;

struct WithCancel {
  Context ctx;
  CancelFn cancel;
};

WithCancel withCancel(const Context& parent);
// The child also ends with "context deadline exceeded" at `deadline` (or the parent's, if earlier).
WithCancel withDeadline(const Context& parent, SteadyTime deadline);
WithCancel withTimeout(const Context& parent, std::chrono::steady_clock::duration d);
// A child that shares the parent's cancellation and carries one more value.
Context withValue(const Context& parent, const void* key, std::shared_ptr<void> value);

// Deadlines waiting to fire: one per live context with a deadline of its own (tests).
size_t pendingDeadlinesForTest();

// Waits for `d` or until ctx ends. Returns true when the full time passed, false on cancel.
bool sleepFor(const Context& ctx, std::chrono::steady_clock::duration d);

}  // namespace tavrin
