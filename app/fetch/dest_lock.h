// DestLock: one download call at a time per destination file in this process. A second call for
// the same file (however its path is spelled) would write the same part and state files, so it
// waits its turn. Thread-safe.
#pragma once

#include <string>

#include "base/context.h"

namespace tavrin {

// Holds a destination for the life of one download call.
class DestLock {
 public:
  explicit DestLock(const std::string& dest);
  ~DestLock();
  DestLock(const DestLock&) = delete;
  DestLock& operator=(const DestLock&) = delete;

  // Waits until no other call holds the destination, then holds it. False when ctx ended first.
  bool acquire(const Context& ctx);

 private:
  std::string key_;
  bool held_ = false;
};

}  // namespace tavrin
