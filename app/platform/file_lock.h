// FileLock: an advisory lock (flock) on one file, held for as long as the object lives. The
// program takes one on a file in its data directory so that a second process on the same folder
// finds it held. The lock belongs to the open file: it is not inherited across exec (the
// descriptor is close-on-exec), and the kernel drops it when the process ends however it ends.
// Not thread-safe; one owner.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrin {

class FileLock {
 public:
  // Opens (creating, 0600) `path` and takes an exclusive lock on it without waiting.
  // Errors: kConflict "<path> is locked by another process" when another open file holds it;
  // the open's or flock's error otherwise ("locking <path>: ...").
  [[nodiscard]] static Result<FileLock> tryLock(const std::string& path);

  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const { return fd_ >= 0; }
  // Gives the lock up; later calls do nothing.
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tavrin
