// A value that many threads read and a few replace whole, such as the pace records whose delays
// tests shorten: each read is a copy taken under the value's own lock.
//
//   Guarded<MCPPace>& slot = ...;   // one per record, never freed
//   MCPPace pace = slot.get();
//   slot.set(shorter);               // tests
//
// Thread-safe.
#pragma once

#include <mutex>
#include <utility>

namespace tavrin {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A copy of the value.
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Replaces the value.
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace tavrin
