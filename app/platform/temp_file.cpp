#include "platform/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ids.h"
#include "platform/fs.h"
#include "platform/fs_internal.h"

namespace tavrin {

Result<std::string> writeTempFile(const std::string& dir, std::string_view prefix,
                                  std::string_view data, int mode) {
  std::string path;
  int fd = -1;
  // 64 random bits: a name taken already is only ever someone else's file, tried again.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    path = dir + "/" + std::string(prefix) + "-" + randomHex(8);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                static_cast<mode_t>(mode));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(errnoError(errno, "writing " + path));
  // open() applies the umask; set the mode we were asked for exactly.
  ::fchmod(fd, static_cast<mode_t>(mode));
  if (int e = fs_internal::writeAll(fd, data); e != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(errnoError(e, "writing " + path));
  }
  if (::close(fd) != 0 && errno != EINTR) {
    int e = errno;
    ::unlink(path.c_str());
    return fail(errnoError(e, "writing " + path));
  }
  return path;
}

}  // namespace tavrin
