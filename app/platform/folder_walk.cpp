#include "platform/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/fs_internal.h"

namespace tavrin {
namespace {

constexpr int kMaxLinks = 40;  // as the system's own limit

// What a link at a step of the walk does.
enum class AtLink { kStop, kFollowInside };

// Why a walk stopped.
struct WalkStop {
  int err = 0;           // the errno of the failed step, when it failed there
  bool link = false;     // a link met under AtLink::kStop
  bool outside = false;  // ".." or a link led out of the start folder
  std::string at;        // the elements walked, up to and with the one that stopped it
};

void pushParts(std::deque<std::string>& todo, std::string_view text) {
  const std::vector<std::string_view> parts = splitOn(text, '/');
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

// A walk down from one folder, each element opened (O_PATH) in the folder reached so far without
// following a link at it. Holds the descriptors of every folder on the way, so ".." goes back to
// the folder the walk came through, never to a parent a rename put there since.
class Walk {
 public:
  // REQUIRES: `start` is a folder descriptor; the walk owns it.
  explicit Walk(int start) { fds_.push_back(start); }
  ~Walk() {
    for (int fd : fds_) ::close(fd);
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // Walks `parts` ("/"-separated text of each is split further). With kFollowInside a link is
  // followed from the folder holding it; ".." and links never leave the start folder, whose path
  // as the system names it is `root` (for absolute links; "" refuses them).
  std::expected<void, WalkStop> run(std::deque<std::string> todo, AtLink atLink,
                                    const std::string& root) {
    int links = 0;
    if (::fstat(fds_.back(), &st_) != 0) return stop(errno, "");
    while (!todo.empty()) {
      std::string part = std::move(todo.front());
      todo.pop_front();
      if (part.empty() || part == ".") continue;
      if (!S_ISDIR(st_.st_mode)) return stop(ENOTDIR, part);
      if (part == ".." && atLink == AtLink::kFollowInside) {
        if (names_.empty()) return stopOutside(part);
        ::close(fds_.back());
        fds_.pop_back();
        names_.pop_back();
        if (::fstat(fds_.back(), &st_) != 0) return stop(errno, part);
        continue;
      }
      int fd = ::openat(fds_.back(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return stop(errno, part);
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return stop(e, part);
      }
      if (S_ISLNK(st.st_mode)) {
        if (atLink == AtLink::kStop) {
          ::close(fd);
          WalkStop s{.link = true, .at = walked(part)};
          return std::unexpected(std::move(s));
        }
        std::string target = readTarget(fd);
        ::close(fd);
        if (++links > kMaxLinks) return stop(ELOOP, part);
        if (target.empty()) return stop(ENOENT, part);
        if (target.starts_with('/')) {
          // Only a link naming this folder itself (or below it) by its full path stays inside.
          if (root.empty() || !(target == root || target.starts_with(root + "/"))) {
            return stopOutside(part);
          }
          while (fds_.size() > 1) {
            ::close(fds_.back());
            fds_.pop_back();
          }
          names_.clear();
          if (::fstat(fds_.back(), &st_) != 0) return stop(errno, part);
          pushParts(todo, std::string_view(target).substr(root.size()));
        } else {
          pushParts(todo, target);
        }
        continue;
      }
      fds_.push_back(fd);
      names_.push_back(std::move(part));
      st_ = st;
    }
    return {};
  }

  // Where the walk is: the last element's descriptor (O_PATH) and details.
  int fd() const { return fds_.back(); }
  // The folder holding the last element; the start itself when nothing was walked.
  int parentFd() const { return fds_.size() > 1 ? fds_[fds_.size() - 2] : fds_.back(); }
  const struct stat& st() const { return st_; }
  const std::vector<std::string>& names() const { return names_; }
  // Hands the last element's descriptor to the caller.
  int release() {
    int fd = fds_.back();
    fds_.pop_back();
    return fd;
  }

 private:
  std::string walked(const std::string& part) const {
    std::string out;
    for (const std::string& n : names_) out += "/" + n;
    return out + "/" + part;
  }
  std::unexpected<WalkStop> stop(int err, const std::string& part) const {
    return std::unexpected(WalkStop{.err = err, .at = walked(part)});
  }
  std::unexpected<WalkStop> stopOutside(const std::string& part) const {
    return std::unexpected(WalkStop{.outside = true, .at = walked(part)});
  }
  static std::string readTarget(int linkFd) {
    std::string buf(4096, '\0');
    // An empty name reads the link the O_PATH descriptor itself stands for.
    ssize_t n = ::readlinkat(linkFd, "", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  std::vector<int> fds_;
  std::vector<std::string> names_;
  struct stat st_ {};
};

// Whether `name` is one entry's name: not empty, "." or "..", and without "/".
bool oneName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

DirFile infoOf(const struct stat& st) {
  return {.inode = static_cast<uint64_t>(st.st_ino),
          .device = static_cast<uint64_t>(st.st_dev),
          .size = static_cast<uint64_t>(st.st_size),
          .mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

Result<int> fs_internal::openFolderNoLinks(const std::string& dir, const std::string& path) {
  int start = ::open(dir.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (start < 0) return fail(errnoError(errno, "writing " + path));
  Walk walk(start);
  std::deque<std::string> todo;
  pushParts(todo, dir);
  auto done = walk.run(std::move(todo), AtLink::kStop, "");
  if (!done) {
    if (done.error().link) {
      std::string at = (dir.starts_with('/') ? "" : ".") + done.error().at;
      return fail(Error::io("writing " + path + ": " + at + " is a symbolic link"));
    }
    return fail(errnoError(done.error().err, "writing " + path));
  }
  if (!S_ISDIR(walk.st().st_mode)) return fail(errnoError(ENOTDIR, "writing " + path));
  return walk.release();
}

Result<OpenFolder> OpenFolder::fromDescriptor(int fd, std::string path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errnoError(err, "opening " + path));
  }
  if (!S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(Error::notFound("opening " + path + ": not a folder"));
  }
  // The system's own name for the descriptor: only absolute links use it, and they are taken from
  // the descriptor, so a name gone stale since can only refuse a link, never lead out.
  std::string real(4096, '\0');
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(self.c_str(), real.data(), real.size());
  real.resize(n > 0 && static_cast<size_t>(n) < real.size() ? static_cast<size_t>(n) : 0);
  if (!real.starts_with('/')) real.clear();
  return OpenFolder(fd, std::move(path), std::move(real), static_cast<uint64_t>(st.st_dev),
                    static_cast<uint64_t>(st.st_ino));
}

Result<OpenFolder> OpenFolder::open(const std::string& path) {
  if (auto nul = fs_internal::nulInPath(path, "opening")) return fail(*nul);
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOTDIR) return fail(Error::notFound("opening " + path + ": not a folder"));
    return fail(errnoError(err, "opening " + path));
  }
  return fromDescriptor(fd, path);
}

Result<OpenFolder> OpenFolder::openFolder(const std::string& name) const {
  const std::string shown = path_ + "/" + name;
  if (auto nul = fs_internal::nulInPath(shown, "opening")) return fail(*nul);
  if (!oneName(name)) return fail(Error::notFound("opening " + shown + ": not a folder"));
  // O_NOFOLLOW with O_PATH would open a link itself; O_DIRECTORY then refuses it.
  int fd = ::openat(fd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOTDIR || err == ELOOP) {
      return fail(Error::notFound("opening " + shown + ": not a folder"));
    }
    return fail(errnoError(err, "opening " + shown));
  }
  return fromDescriptor(fd, shown);
}

Result<std::vector<FolderEntry>> OpenFolder::list(const std::vector<std::string>& elements) const {
  std::string shown = path_;
  for (const std::string& e : elements) shown += "/" + e;
  if (auto nul = fs_internal::nulInPath(shown, "listing")) return fail(*nul);
  const std::string context = "listing " + shown;
  for (const std::string& e : elements) {
    if (!oneName(e)) return fail(Error::notFound(context + ": not found"));
  }
  int start = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (start < 0) return fail(errnoError(errno, context));
  Walk walk(start);
  auto done =
      walk.run(std::deque<std::string>(elements.begin(), elements.end()), AtLink::kStop, "");
  if (!done) {
    const WalkStop& s = done.error();
    if (s.link || s.err == ENOTDIR || s.err == ELOOP) {
      return fail(Error::notFound(context + ": not found"));
    }
    return fail(errnoError(s.err, context));
  }
  if (!S_ISDIR(walk.st().st_mode)) return fail(Error::notFound(context + ": not a folder"));
  // The folder reached, opened again for reading its entries.
  int fd = ::openat(walk.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, context));
  return fs_internal::listEntriesOf(fd, shown);
}

OpenFolder::OpenFolder(OpenFolder&& o) noexcept { *this = std::move(o); }

OpenFolder& OpenFolder::operator=(OpenFolder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    real_ = std::move(o.real_);
    device_ = o.device_;
    inode_ = o.inode_;
  }
  return *this;
}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FolderItem> OpenFolder::find(const std::vector<std::string>& elements) const {
  std::string shown = path_;
  for (const std::string& e : elements) shown += "/" + e;
  if (auto nul = fs_internal::nulInPath(shown, "reading")) return fail(*nul);
  const std::string context = "reading " + shown;
  int start = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (start < 0) return fail(errnoError(errno, context));
  Walk walk(start);
  auto done = walk.run(std::deque<std::string>(elements.begin(), elements.end()),
                       AtLink::kFollowInside, real_);
  if (!done) {
    const WalkStop& s = done.error();
    if (s.outside) return fail(Error::notFound(context + ": leads out of " + path_));
    if (s.err == ENOTDIR || s.err == ELOOP) return fail(Error::notFound(context + ": not found"));
    return fail(errnoError(s.err, context));
  }
  FolderItem item;
  item.path = walk.names();
  if (S_ISDIR(walk.st().st_mode)) {
    item.isFolder = true;
    return item;
  }
  if (!S_ISREG(walk.st().st_mode)) return fail(Error::notFound(context + ": not a file"));
  // Opened for reading by name in the folder the walk holds, then checked to be the file looked
  // up: the name may have been swapped for something else in between.
  int fd = ::openat(walk.parentFd(), item.path.back().c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return fail(Error::notFound(context + ": changed while opening"));
    return fail(errnoError(err, context));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != walk.st().st_dev || st.st_ino != walk.st().st_ino) {
    ::close(fd);
    return fail(Error::notFound(context + ": changed while opening"));
  }
  item.file = FileReader(fd, shown, infoOf(st));
  return item;
}

}  // namespace tavrin
