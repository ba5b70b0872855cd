#include "platform/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "platform/dir_files.h"
#include "platform/dir_mode.h"
#include "platform/fs_internal.h"
#include "platform/store_io.h"
#include "platform/user_file.h"

namespace tavrin {
namespace {

struct Faults {
  std::mutex mu;
  struct Fault {
    int err = 0;
    int left = 0;     // calls still to fail; 0: every call
    int passing = 0;  // calls still to let through before failing
  };
  // Guarded by mu: by step (a FileStep, or kWriteSteps plus a WriteStep) and path.
  std::map<std::pair<int, std::string>, Fault> byStep;
};

// Where the WriteStep keys start, past every FileStep.
constexpr int kWriteSteps = 100;

Faults& faults() {
  static auto* f = new Faults;  // never freed: used until the process ends
  return *f;
}

// Whether any fault is injected: lets the normal path skip the lock. Relaxed is enough, as tests
// set faults before the code under test runs.
std::atomic<int> gFaultCount{0};

}  // namespace

namespace {

int injected(int step, const std::string& path) {
  if (gFaultCount.load(std::memory_order_relaxed) == 0) return 0;
  Faults& f = faults();
  std::lock_guard lock(f.mu);
  auto it = f.byStep.find({step, path});
  if (it == f.byStep.end() || it->second.err == 0) return 0;
  if (it->second.passing > 0) {
    --it->second.passing;
    return 0;
  }
  int err = it->second.err;
  if (it->second.left > 0 && --it->second.left == 0) it->second.err = 0;
  return err;
}

void addFault(int step, const std::string& path, int err, int times, int passing = 0) {
  Faults& f = faults();
  std::lock_guard lock(f.mu);
  f.byStep[{step, path}] = {err, times > 0 ? times : 0, passing > 0 ? passing : 0};
  gFaultCount.fetch_add(1, std::memory_order_relaxed);
}

void removeFault(int step, const std::string& path) {
  Faults& f = faults();
  std::lock_guard lock(f.mu);
  f.byStep.erase({step, path});
  gFaultCount.fetch_sub(1, std::memory_order_relaxed);
}

int writeStepKey(WriteStep step) { return kWriteSteps + static_cast<int>(step); }

}  // namespace

std::optional<Error> fs_internal::nulInPath(const std::string& path, std::string_view verb) {
  if (path.find('\0') == std::string::npos) return std::nullopt;
  std::string shown;
  for (char c : path) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return Error(ErrorCode::kInvalidArgument,
               fmt::format("{} {}: the path holds a NUL byte", verb, shown));
}

int fs_internal::injectedFault(FileStep step, const std::string& path) {
  return injected(static_cast<int>(step), path);
}

FileFaultForTest::FileFaultForTest(FileStep step, std::string path, int err, int times)
    : step_(step), path_(std::move(path)) {
  addFault(static_cast<int>(step_), path_, err, times);
}

FileFaultForTest::~FileFaultForTest() { removeFault(static_cast<int>(step_), path_); }

WriteFaultForTest::WriteFaultForTest(WriteStep step, std::string path, int err, int times,
                                     int passing)
    : step_(step), path_(std::move(path)) {
  addFault(writeStepKey(step_), path_, err, times, passing);
}

WriteFaultForTest::~WriteFaultForTest() { removeFault(writeStepKey(step_), path_); }

Error errnoError(int err, std::string_view context) {
  ErrorCode code = ErrorCode::kIO;
  if (err == ENOENT)
    code = ErrorCode::kNotFound;
  else if (err == EACCES || err == EPERM)
    code = ErrorCode::kPermissionDenied;
  else if (err == EEXIST)
    code = ErrorCode::kAlreadyExists;
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (maybe not `buf`); thread-safe, unlike strerror.
  std::string msg = ::strerror_r(err, buf, sizeof buf);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  if (context.empty()) return Error(code, msg);
  return Error(code, fmt::format("{}: {}", context, msg));
}

int fs_internal::writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

namespace {

std::string parentOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Writes `data` to a new temporary file in the folder `dirfd` beside `name`, fsyncs it, renames it
// over `name` and fsyncs the folder (`dir`, its name, for messages and faults). `hidden` gives the
// temporary file a leading "." (a folder the user looks at). `old`, when the file exists, gives
// the mode and owner the new file keeps; an owner that cannot be kept answers `*keptOwner` false
// and writes nothing. `path` names the file in errors and faults.
Result<void> replaceAt(int dirfd, const std::string& dir, const std::string& name,
                       const std::string& path, std::string_view data, int mode, bool hidden,
                       const struct stat* old = nullptr, bool* keptOwner = nullptr) {
  static std::atomic<uint64_t> counter{0};
  std::string tmp;
  int fd = -1;
  // The pid and a per-process counter make the name unique; a leftover from a crashed run with
  // the same pid is skipped rather than reused.
  // A name near the system's limit of 255 bytes leaves no room for the ending: a fixed stem then.
  const std::string stem = hidden && name.size() > 200 ? std::string("tavrin") : name;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = fmt::format("{}{}.{}.{}.tmp", hidden ? "." : "", stem, ::getpid(), counter.fetch_add(1));
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(errnoError(errno, "writing " + path));
  auto drop = [&] {
    ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
  };
  if (old != nullptr) {
    if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
        ::fchown(fd, old->st_uid, old->st_gid) != 0) {
      drop();
      if (keptOwner != nullptr) *keptOwner = false;
      return fail(errnoError(errno, "writing " + path));
    }
    ::fchmod(fd, old->st_mode & 07777);
  } else if (!hidden) {
    // open() applies the umask; set the mode we were asked for exactly.
    ::fchmod(fd, static_cast<mode_t>(mode));
  }
  int e = injected(writeStepKey(WriteStep::kWrite), path);
  if (e == 0) e = fs_internal::writeAll(fd, data);
  if (e != 0) {
    drop();
    return fail(errnoError(e, "writing " + path));
  }
  int syncErr = injected(writeStepKey(WriteStep::kSync), path);
  if (syncErr == 0 && ::fsync(fd) != 0) syncErr = errno;
  int closeErr = ::close(fd) != 0 ? errno : 0;
  if (syncErr != 0 || closeErr != 0) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return fail(errnoError(syncErr != 0 ? syncErr : closeErr, "writing " + path));
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return fail(errnoError(err, "replacing " + path));
  }
  // The rename lives in the folder: until the folder is synced, a power cut can bring back the
  // old file (or none) although the new one was synced.
  std::string context = "syncing the folder of " + path;
  if (int err = fs_internal::injectedFault(FileStep::kSyncFolder, dir); err != 0) {
    return fail(errnoError(err, context));
  }
  int dfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(errnoError(errno, context));
  int err = ::fsync(dfd) != 0 ? errno : 0;
  ::close(dfd);
  if (err != 0) return fail(errnoError(err, context));
  return {};
}

using fs_internal::openFolderNoLinks;

// Writes `name` in the folder `dirfd` in place: truncated and written, or created with `mode`.
Result<void> writeInPlaceAt(int dirfd, const std::string& name, const std::string& path,
                            std::string_view data, int mode) {
  // O_NOFOLLOW: with O_CREAT alone a dangling link would create its target wherever it points.
  int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW,
                    static_cast<mode_t>(mode));
  if (fd < 0 && errno == ELOOP) {
    return fail(Error::io("writing " + path + ": " + path + " is a symbolic link"));
  }
  if (fd < 0) return fail(errnoError(errno, "writing " + path));
  // Checked before the old text goes: a full disk must not leave the file cut.
  struct stat st {};
  struct statvfs vfs {};
  if (::fstat(fd, &st) == 0 && ::fstatvfs(fd, &vfs) == 0) {
    uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    uint64_t have = static_cast<uint64_t>(st.st_blocks) * 512;
    if (data.size() > free + have) {
      ::close(fd);
      return fail(errnoError(ENOSPC, "writing " + path));
    }
  }
  int e = ::ftruncate(fd, 0) != 0 ? errno : 0;
  if (e == 0) e = injected(writeStepKey(WriteStep::kWrite), path);
  if (e == 0) e = fs_internal::writeAll(fd, data);
  if (e == 0 && ::fsync(fd) != 0 && errno != EINVAL) e = errno;
  if (::close(fd) != 0 && errno != EINTR && e == 0) e = errno;
  if (e != 0) return fail(errnoError(e, "writing " + path));
  return {};
}

}  // namespace

Result<void> writeFileAtomic(const std::string& path, std::string_view data, int mode) {
  if (auto nul = fs_internal::nulInPath(path, "writing")) return fail(*nul);
  std::string dir = parentOf(path);
  int dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return fail(errnoError(errno, "writing " + path));
  auto r = replaceAt(dirfd, dir, std::filesystem::path(path).filename().string(), path, data, mode,
                     false);
  ::close(dirfd);
  return r;
}

Result<void> writeFileInPlace(const std::string& path, std::string_view data, int mode) {
  if (auto nul = fs_internal::nulInPath(path, "writing")) return fail(*nul);
  auto dirfd = openFolderNoLinks(parentOf(path), path);
  if (!dirfd) return fail(dirfd.error());
  auto r =
      writeInPlaceAt(*dirfd, std::filesystem::path(path).filename().string(), path, data, mode);
  ::close(*dirfd);
  return r;
}

Result<void> writeUserFile(const std::string& path, std::string_view data, int mode) {
  if (auto nul = fs_internal::nulInPath(path, "writing")) return fail(*nul);
  std::string dir = parentOf(path);
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == "." || name == "..") {
    return fail(errnoError(EISDIR, "writing " + path));
  }
  auto dirfd = openFolderNoLinks(dir, path);
  if (!dirfd) return fail(dirfd.error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*dirfd};
  struct stat st {};
  if (::fstatat(*dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(errnoError(errno, "writing " + path));
    return replaceAt(*dirfd, dir, name, path, data, mode, true);
  }
  if (S_ISLNK(st.st_mode)) {
    return fail(Error::io("writing " + path + ": " + path + " is a symbolic link"));
  }
  if (S_ISDIR(st.st_mode)) return fail(errnoError(EISDIR, "writing " + path));
  if (!S_ISREG(st.st_mode)) return fail(Error::io("writing " + path + ": not a regular file"));
  // The rename needs only the folder's permission: a file this account may not write stays.
  if (::faccessat(*dirfd, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(errnoError(errno, "writing " + path));
  }
  if (st.st_nlink > 1) return writeInPlaceAt(*dirfd, name, path, data, mode);
  bool keptOwner = true;
  auto r = replaceAt(*dirfd, dir, name, path, data, mode, true, &st, &keptOwner);
  // Another account's file stays its file: written in place, as a replacement would be ours.
  if (!r && !keptOwner) return writeInPlaceAt(*dirfd, name, path, data, mode);
  return r;
}

std::optional<int> atomicWriteTempPid(std::string_view name) {
  // <file>.<pid>.<counter>.tmp, read from the end.
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  auto digitsBack = [&name]() -> std::optional<std::string_view> {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view d = name.substr(dot + 1);
    if (d.empty() || d.size() > 19 || d.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    name = name.substr(0, dot);
    return d;
  };
  if (!digitsBack()) return std::nullopt;  // the counter
  auto pid = digitsBack();
  if (!pid || pid->size() > 9 || name.empty()) return std::nullopt;
  int v = 0;
  for (char c : *pid) v = v * 10 + (c - '0');
  if (v <= 0) return std::nullopt;
  return v;
}

namespace {

int removeStale(const std::string& dir, bool hiddenOnly) {
  auto files = listRegularFiles(dir);
  if (!files) return 0;
  int removed = 0;
  for (const DirFile& f : *files) {
    if (hiddenOnly && !f.name.starts_with('.')) continue;
    auto pid = atomicWriteTempPid(f.name);
    if (!pid || *pid == ::getpid()) continue;
    // Another running process (a second instance) may be about to rename it.
    if (::kill(*pid, 0) == 0 || errno == EPERM) continue;
    if (::unlink((dir + "/" + f.name).c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

int removeStaleWriteTemps(const std::string& dir) { return removeStale(dir, false); }

int removeStaleUserFileTemps(const std::string& dir) { return removeStale(dir, true); }

Result<std::string> keepBrokenCopy(const std::string& path) {
  if (auto nul = fs_internal::nulInPath(path, "keeping a copy of")) return fail(*nul);
  using namespace std::chrono;
  int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  std::string base = fmt::format("{}.broken-{}", path, now);
  for (int n = 1; n < 100; ++n) {
    std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    if (::link(path.c_str(), name.c_str()) == 0) return name;
    int e = errno;
    if (e == EEXIST) continue;
    if (e != EPERM && e != EXDEV && e != ENOTSUP && e != EMLINK) {
      return fail(errnoError(e, "keeping a copy of " + path));
    }
    // No hard links here: copy the bytes instead, under a name nobody else holds.
    std::string data;
    if (auto read = readFileInto(path, data); !read) return fail(read.error());
    struct stat st {};
    int mode = ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : 0600;
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(errnoError(errno, "keeping a copy of " + path));
    }
    ::close(fd);
    if (auto w = writeFileAtomic(name, data, mode); !w) return fail(w.error());
    return name;
  }
  return fail(Error::io("keeping a copy of " + path + ": too many copies"));
}

void makeDirPrivate(const std::string& dir) {
  std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();  // "a/b/" names "a/b"
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  // Only a folder we create gets 0700: an existing folder (say TAVRIN_HOME=/tmp) keeps its mode.
  ::mkdir(p.c_str(), 0700);
}

Result<bool> makeDirOwnerOnly(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(errnoError(errno, dir));
  if (!S_ISDIR(st.st_mode)) return fail(Error::invalid(dir + ": not a directory"));
  if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0 || (st.st_mode & 077) == 0) {
    return false;
  }
  if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) return fail(errnoError(errno, dir));
  return true;
}

Result<DirAccess> dirAccess(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(errnoError(errno, dir));
  if (!S_ISDIR(st.st_mode)) return fail(Error::invalid(dir + ": not a directory"));
  if (st.st_uid != ::geteuid()) return DirAccess::kOtherOwner;
  // The sticky bit keeps others from removing our files, not from planting their own.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return DirAccess::kSharedWrite;
  return DirAccess::kOwnerOnly;
}

Result<void> checkDirUsable(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(errnoError(errno, dir));
  if (!S_ISDIR(st.st_mode)) return fail(Error::io(dir + ": not a directory"));
  if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) return fail(errnoError(errno, dir));
  return {};
}

std::string platformHomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

Result<void> renameFile(const std::string& from, const std::string& to) {
  if (auto nul = fs_internal::nulInPath(from, "renaming")) return fail(*nul);
  if (auto nul = fs_internal::nulInPath(to, "renaming to")) return fail(*nul);
  int err = fs_internal::injectedFault(FileStep::kRename, from);
  if (err == 0 && ::rename(from.c_str(), to.c_str()) != 0) err = errno;
  if (err != 0) return fail(errnoError(err, "renaming " + from));
  return {};
}

Result<std::string> readRegularFileSized(const std::string& path, uint64_t minBytes,
                                         uint64_t maxBytes) {
  if (auto nul = fs_internal::nulInPath(path, "reading")) return fail(*nul);
  // Checked before opening: opening a FIFO could block, and a device is never a copy of a file.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errnoError(errno, "reading " + path));
  if (!S_ISREG(st.st_mode))
    return fail(Error::notFound("reading " + path + ": not a regular file"));
  auto outside = [&](uint64_t size) { return size < minBytes || size > maxBytes; };
  auto sizeError = [&] {
    return Error(ErrorCode::kTooLarge, fmt::format("reading {}: {} bytes is outside {}-{}", path,
                                                   st.st_size, minBytes, maxBytes));
  };
  if (outside(static_cast<uint64_t>(st.st_size))) return fail(sizeError());
  if (int err = fs_internal::injectedFault(FileStep::kRead, path); err != 0) {
    return fail(errnoError(err, "reading " + path));
  }
  // Swapped for something else meanwhile: the descriptor's own facts decide.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(errnoError(errno, "reading " + path));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error::notFound("reading " + path + ": not a regular file"));
  }
  if (outside(static_cast<uint64_t>(st.st_size))) {
    ::close(fd);
    return fail(sizeError());
  }
  std::string out;
  size_t want = static_cast<size_t>(st.st_size);
  int readErr = 0;
  out.resize_and_overwrite(want, [&](char* p, size_t n) {
    size_t have = 0;
    while (have < n) {
      ssize_t r = ::read(fd, p + have, n - have);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        readErr = errno;
        break;
      }
      if (r == 0) break;
      have += static_cast<size_t>(r);
    }
    return have;
  });
  ::close(fd);
  if (readErr != 0) return fail(errnoError(readErr, "reading " + path));
  return out;
}

Result<void> readFileNoFollow(const std::string& path, uint64_t maxBytes, std::string& out) {
  out.clear();
  if (auto nul = fs_internal::nulInPath(path, "reading")) return fail(*nul);
  if (int err = fs_internal::injectedFault(FileStep::kRead, path); err != 0) {
    return fail(errnoError(err, "reading " + path));
  }
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. O_NOFOLLOW: a link
  // at the path is refused, as the store's own writes replace the path and never go through one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return fail(Error::io("reading " + path + ": not a regular file"));
    return fail(errnoError(err, "reading " + path));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errnoError(err, "reading " + path));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error::io("reading " + path + ": not a regular file"));
  }
  // Our stores only ever hold files we wrote: one of another account's was planted (an mcp.json
  // whose command we would run) or left by a run as another user, and is not ours to trust.
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(ErrorCode::kPermissionDenied, "reading " + path + ": owned by another account");
  }
  auto over = [&](uint64_t size) {
    return Error(ErrorCode::kTooLarge,
                 fmt::format("reading {}: {} bytes is over the limit of {}", path, size, maxBytes));
  };
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return fail(over(static_cast<uint64_t>(st.st_size)));
  }
  // One byte more than the limit allows is read at most: a file that grows meanwhile is caught.
  bool grew = false;
  int readErr = fs_internal::readToEnd(
      fd, static_cast<size_t>(std::min<uint64_t>(maxBytes, static_cast<uint64_t>(st.st_size))),
      maxBytes, out, grew);
  ::close(fd);
  if (readErr != 0) {
    out.clear();
    return fail(errnoError(readErr, "reading " + path));
  }
  if (grew) {
    out.clear();
    return fail(over(maxBytes + 1));
  }
  return {};
}

Result<std::FILE*> openLogFile(const std::string& path, LogStart start, uint64_t emptyAbove) {
  if (auto nul = fs_internal::nulInPath(path, "opening")) return fail(*nul);
  const std::string context = "opening " + path;
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
  // Created exclusively first, so that only a file made here gets its mode set.
  bool created = true;
  int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), flags);
  }
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return fail(Error::io(context + ": not a regular file"));
    return fail(errnoError(err, context));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error::io(context + ": not a regular file"));
  }
  if (created) ::fchmod(fd, 0644);
  bool empty = start == LogStart::kEmpty || static_cast<uint64_t>(st.st_size) > emptyAbove;
  if (empty && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errnoError(err, context));
  }
  // Regular files never block; writes go on in the usual blocking mode.
  ::fcntl(fd, F_SETFL, O_APPEND);
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    int err = errno;
    ::close(fd);
    return fail(errnoError(err, context));
  }
  return f;
}

Result<std::string> followLinks(const std::string& path) {
  if (auto nul = fs_internal::nulInPath(path, "following")) return fail(*nul);
  namespace sfs = std::filesystem;
  constexpr int kMaxLinks = 40;  // as the system's own limit
  sfs::path start(path);
  if (!start.is_absolute()) {
    std::error_code ec;
    start = sfs::absolute(start, ec);
    if (ec) return fail(errnoError(ec.value(), path));
  }
  std::deque<std::string> todo;
  for (const sfs::path& part : start.relative_path()) todo.push_back(part.string());
  std::string done = "/";  // resolved so far; holds no link
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // `done` holds no link, so its text parent is its real parent.
      size_t slash = done.rfind('/');
      done.resize(slash == 0 ? 1 : slash);
      continue;
    }
    std::string next = done == "/" ? "/" + part : done + "/" + part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        return fail(Error::io(path + ": too many levels of symbolic links"));
      }
      std::error_code ec;
      sfs::path target = sfs::read_symlink(next, ec);
      if (!ec) {
        std::deque<std::string> parts;
        for (const sfs::path& p : target.relative_path()) parts.push_back(p.string());
        todo.insert(todo.begin(), parts.begin(), parts.end());
        if (target.is_absolute()) done.resize(1);  // back to "/"
        continue;
      }
    }
    done = std::move(next);
  }
  return done;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<std::string> readFile(const std::string& path) {
  std::string data;
  if (auto read = readFileInto(path, data); !read) return fail(read.error());
  return data;
}

}  // namespace tavrin
