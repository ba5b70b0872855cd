/*
 * Takes an flock on a file it creates if needed, and ties the lock to the descriptor that a
 * FileLock owns and closes.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace tavrin {

Result<FileLock> FileLock::tryLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errnoError(errno, "locking " + path));
  int r;
  do {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, reported below as a conflict.
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return fail(ErrorCode::kConflict, path + " is locked by another process");
    }
    return fail(errnoError(err, "locking " + path));
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    // Leaves one owner, so the source's destructor cannot drop the lock.
    o.fd_ = -1;
  }
  return *this;
}

void FileLock::release() {
  if (fd_ < 0) return;
  // Closing the only descriptor of the open file drops the lock.
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tavrin
