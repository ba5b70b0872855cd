#include "platform/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace tavrin {

Error errnoError(int err, std::string_view context) {
  ErrorCode code = ErrorCode::kIO;
  if (err == ENOENT) code = ErrorCode::kNotFound;
  else if (err == EACCES || err == EPERM) code = ErrorCode::kPermissionDenied;
  else if (err == EEXIST) code = ErrorCode::kAlreadyExists;
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (maybe not `buf`); thread-safe, unlike strerror.
  std::string msg = ::strerror_r(err, buf, sizeof buf);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  if (context.empty()) return Error(code, msg);
  return Error(code, fmt::format("{}: {}", context, msg));
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, int mode) {
  static std::atomic<uint64_t> counter{0};
  std::string tmp;
  int fd = -1;
  // The pid and a per-process counter make the name unique; a leftover from a crashed run with
  // the same pid is skipped rather than reused.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = fmt::format("{}.{}.{}.tmp", path, ::getpid(), counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(errnoError(errno, "writing " + path));
  // open() applies the umask; set the mode we were asked for exactly.
  ::fchmod(fd, static_cast<mode_t>(mode));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(errnoError(e, "writing " + path));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  int syncErr = ::fsync(fd) != 0 ? errno : 0;
  int closeErr = ::close(fd) != 0 ? errno : 0;
  if (syncErr != 0 || closeErr != 0) {
    ::unlink(tmp.c_str());
    return fail(errnoError(syncErr != 0 ? syncErr : closeErr, "writing " + path));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError(e, "replacing " + path));
  }
  return {};
}

void makeDirPrivate(const std::string& dir) {
  std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();  // "a/b/" names "a/b"
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  // Only a folder we create gets 0700: an existing folder (say TAVRIN_HOME=/tmp) keeps its mode.
  ::mkdir(p.c_str(), 0700);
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

Result<std::string> readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(errnoError(errno, "open " + path));
  std::string data;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    if (n < sizeof buf) break;
  }
  // A folder opens fine but fails on the first read (EISDIR).
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return fail(errnoError(err, "read " + path));
  return data;
}

}  // namespace tavrin
