/*
 * Wraps one descriptor for reads and writes at explicit offsets, so threads sharing it never
 * depend on a common file position. The object owns the descriptor: a move hands it over and
 * leaves -1 behind, which the destructor and close take as nothing to do. Reads and writes go on
 * after a signal or a partial transfer. The class at the end lowers the process's soft file-size
 * limit and puts the old one back on destruction.
 */
#include "platform/rw_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/fs_internal.h"

namespace tavrin {

Result<ReadWriteFile> ReadWriteFile::open(const std::string& path, int mode) {
  // c_str() would end at an embedded NUL and name a different file.
  if (auto nul = fs_internal::nulInPath(path, "opening")) return fail(*nul);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return fail(errnoError(errno, "opening " + path));
  return ReadWriteFile(fd, path);
}

ReadWriteFile::ReadWriteFile(ReadWriteFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
  o.fd_ = -1;
}

ReadWriteFile& ReadWriteFile::operator=(ReadWriteFile&& o) noexcept {
  // On a self-move the steps below would close the descriptor and then lose it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

ReadWriteFile::~ReadWriteFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int64_t> ReadWriteFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errnoError(errno, "reading " + path_));
  return static_cast<int64_t>(st.st_size);
}

Result<void> ReadWriteFile::reserve(int64_t n) {
  auto old = size();
  if (!old) return fail(old.error());
  // posix_fallocate never shortens a file, so a longer one is cut here: going from 8 MiB to 4096
  // bytes, this call sets the new length.
  if (*old > n && ::ftruncate(fd_, n) != 0) return fail(errnoError(errno, ""));
  // posix_fallocate allocates real blocks (unlike ftruncate, which leaves a hole that may fail to
  // fill later), so a full disk shows here rather than halfway through a download.
  int err = n > 0 ? ::posix_fallocate(fd_, 0, n) : 0;
  // posix_fallocate returns its error number instead of setting errno, so err survives the
  // ftruncate below.
  if (err != 0) {
    // Give back whatever part of the reservation was made.
    if (::ftruncate(fd_, std::min(*old, n)) != 0) {
      // Nothing more to do: the reservation error below is what matters.
    }
    return fail(errnoError(err, ""));
  }
  return {};
}

Result<void> ReadWriteFile::writeAt(int64_t offset, std::string_view data) const {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::pwrite(fd_, p, left, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "writing " + path_));
    }
    p += n;
    left -= static_cast<size_t>(n);
    // pwrite may take only part: of 1000 bytes at offset 0 with 600 written, the next turn writes
    // 400 at offset 600.
    offset += n;
  }
  return {};
}

Result<std::string> ReadWriteFile::readAt(int64_t offset, size_t n) const {
  std::string out(n, '\0');
  auto got = readAt(offset, out.data(), n);
  if (!got) return fail(got.error());
  out.resize(*got);
  return out;
}

Result<size_t> ReadWriteFile::readAt(int64_t offset, char* buf, size_t n) const {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, buf + got, n - got, offset + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "reading " + path_));
    }
    // End of file: asking for 2000 bytes of a 1000-byte file returns 1000, not an error.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Result<void> ReadWriteFile::sync() const {
  if (::fsync(fd_) != 0) return fail(errnoError(errno, "writing " + path_));
  return {};
}

Result<void> ReadWriteFile::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Forgotten before the result is known, so the destructor cannot close the same number again
  // after it was reused for another file.
  fd_ = -1;
  if (::close(fd) != 0) return fail(errnoError(errno, "closing " + path_));
  return {};
}

FileSizeLimitForTest::FileSizeLimitForTest(int64_t bytes) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_FSIZE, &rl) != 0) return;
  oldSoft_ = rl.rlim_cur;
  rl.rlim_cur = static_cast<rlim_t>(bytes);
  // setrlimit refuses a soft limit above the hard one.
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_cur > rl.rlim_max) rl.rlim_cur = rl.rlim_max;
  // Passing the limit raises SIGXFSZ, which would end the process; ignored, the call fails with
  // EFBIG instead.
  ::signal(SIGXFSZ, SIG_IGN);
  applied_ = ::setrlimit(RLIMIT_FSIZE, &rl) == 0;
}

FileSizeLimitForTest::~FileSizeLimitForTest() {
  if (!applied_) return;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_FSIZE, &rl) != 0) return;
  rl.rlim_cur = static_cast<rlim_t>(oldSoft_);
  ::setrlimit(RLIMIT_FSIZE, &rl);
  ::signal(SIGXFSZ, SIG_DFL);
}

}  // namespace tavrin
