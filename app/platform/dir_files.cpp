/*
 * Reads folders and files through POSIX descriptors and turns failed system calls into errors that
 * name the path. A listing walks the directory stream and asks for each entry's details relative
 * to the open folder, so a rename of the folder meanwhile does not matter. Pieces of a file come
 * from a FileReader, which owns its descriptor and passes it on when moved. Whole files go through
 * readToEnd, which trusts the end reported by read() rather than the size from fstat.
 */
#include "platform/dir_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/fs.h"
#include "platform/fs_internal.h"

namespace tavrin {
namespace {

DirFile fileInfo(std::string name, const struct stat& st) {
  return {.name = std::move(name),
          .inode = static_cast<uint64_t>(st.st_ino),
          .device = static_cast<uint64_t>(st.st_dev),
          .size = static_cast<uint64_t>(st.st_size),
          .mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

Result<std::vector<DirFile>> listRegularFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(errnoError(errno, "listing " + dir));
  int fd = ::dirfd(d);
  std::vector<DirFile> files;
  while (struct dirent* e = ::readdir(d)) {
    // Drops sub-folders and the like without a stat call. Links stay because they may lead to a
    // regular file, and DT_UNKNOWN because some file systems do not report the type here.
    if (e->d_type != DT_REG && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    struct stat st;
    // Flags of 0 follow a link, so a dangling one fails here and is skipped.
    if (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back(fileInfo(e->d_name, st));
  }
  ::closedir(d);
  return files;
}

// Takes over `fd`: closedir closes it after a listing, and the failure branch closes it by hand.
Result<std::vector<FolderEntry>> fs_internal::listEntriesOf(int fd, const std::string& dir) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(errnoError(err, "listing " + dir));
  }
  std::vector<FolderEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FolderEntry f{.name = std::string(name)};
    if (S_ISREG(st.st_mode)) {
      f.kind = EntryKind::kFile;
    } else if (S_ISDIR(st.st_mode)) {
      f.kind = EntryKind::kFolder;
    } else if (S_ISLNK(st.st_mode)) {
      f.kind = EntryKind::kLink;
    }
    f.size = static_cast<uint64_t>(st.st_size);
    f.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.push_back(std::move(f));
  }
  ::closedir(d);
  return out;
}

Result<std::vector<FolderEntry>> listFolderEntries(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "listing " + dir));
  return fs_internal::listEntriesOf(fd, dir);
}

Result<DirFile> statRegularFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(errnoError(errno, "reading " + path));
  if (!S_ISREG(st.st_mode)) return fail(Error::notFound("reading " + path + ": not a file"));
  return fileInfo("", st);
}

Result<DirFile> statFolder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(errnoError(errno, "reading " + path));
  if (!S_ISDIR(st.st_mode)) return fail(Error::notFound("reading " + path + ": not a folder"));
  return fileInfo("", st);
}

Result<FileReader> FileReader::openNoFollow(const std::string& path) {
  if (auto nul = fs_internal::nulInPath(path, "reading")) return fail(*nul);
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the regular-file check below
  // then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return fail(Error::notFound("reading " + path + ": a symbolic link"));
    return fail(errnoError(err, "reading " + path));
  }
  struct stat st;
  // Asks the descriptor, not the path, so the details belong to the file actually opened even if
  // the name has been replaced.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errnoError(err, "reading " + path));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error::notFound("reading " + path + ": not a file"));
  }
  return FileReader(fd, path, fileInfo("", st));
}

// The assignment relies on fd_ starting at -1; otherwise it would close a descriptor this object
// never owned.
FileReader::FileReader(FileReader&& o) noexcept { *this = std::move(o); }

FileReader& FileReader::operator=(FileReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    info_ = o.info_;
    o.fd_ = -1;
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileReader::readAt(uint64_t offset, char* buf, size_t n) const {
  for (;;) {
    // pread leaves the descriptor's file offset alone, so parallel calls do not disturb each
    // other. It may return fewer than `n` bytes before the end.
    ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return fail(errnoError(errno, "reading " + path_));
  }
}

namespace fs_internal {

// Returns 0 or the errno of the failed read; `out` keeps what was read before a failure. With
// limit 10, a 20-byte file is read to 11 bytes, and the next pass sets `over`; a file of exactly
// 10 bytes meets the end first and passes.
int readToEnd(int fd, size_t expect, uint64_t limit, std::string& out, bool& over) {
  int err = 0;
  bool atEnd = false;
  auto readSome = [&](char* p, size_t n) {
    size_t have = 0;
    while (have < n) {
      ssize_t r = ::read(fd, p + have, n - have);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        err = errno;
        break;
      }
      if (r == 0) {
        atEnd = true;
        break;
      }
      have += static_cast<size_t>(r);
    }
    return have;
  };
  // resize_and_overwrite: no zero-filling of a buffer that read() fills anyway. Reading goes on
  // until read() reports the end: the callback may be given more room than asked for (the library
  // may round the capacity up), so only the bytes asked for are read and the size read is no test
  // of the end.
  out.clear();
  over = false;
  // The extra byte lets one pass also see the end: for 100 expected bytes it asks for 101, gets
  // 100, then 0.
  uint64_t room = uint64_t{expect} + 1;
  while (err == 0 && !atEnd) {
    const size_t old = out.size();
    const uint64_t left = limit - std::min<uint64_t>(limit, old);
    if (old > limit) {
      over = true;
      break;
    }
    // One is added only when `left` is below `room`, so a limit of UINT64_MAX cannot wrap to 0.
    const size_t step = static_cast<size_t>(left < room ? left + 1 : room);
    out.resize_and_overwrite(old + step,
                             [&](char* p, size_t) { return old + readSome(p + old, step); });
    // Content beyond the expected size, as in a file that grew or reports size 0, comes in 64 KiB
    // steps.
    room = 64 * 1024;
  }
  return err;
}

}  // namespace fs_internal

Result<void> readFileInto(const std::string& path, std::string& out) {
  if (auto nul = fs_internal::nulInPath(path, "reading")) {
    out.clear();
    return fail(*nul);
  }
  if (int err = fs_internal::injectedFault(FileStep::kRead, path); err != 0) {
    out.clear();
    return fail(errnoError(err, "reading " + path));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "reading " + path));
  struct stat st;
  // Only a first guess for the buffer, so a failed fstat is no error.
  size_t want = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  bool over = false;
  int readErrno = fs_internal::readToEnd(fd, want, UINT64_MAX, out, over);
  ::close(fd);
  if (readErrno != 0) {
    out.clear();
    return fail(errnoError(readErrno, "reading " + path));
  }
  return {};
}

}  // namespace tavrin
