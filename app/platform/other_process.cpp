#include "platform/other_process.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace tavrin {
namespace {

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The port of "ADDRESS:PORT" with the port in hexadecimal; -1 when malformed.
int hexPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return -1;
  std::string_view p = addr.substr(colon + 1);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v, 16);
  if (ec != std::errc() || end != p.data() + p.size() || p.empty() || v > 65535) return -1;
  return static_cast<int>(v);
}

// The process among /proc/<pid>/fd that holds "socket:[inode]"; 0 when none may be read.
int pidHoldingSocket(uint64_t inode) {
  std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  int found = 0;
  while (dirent* e = ::readdir(proc)) {
    int pid = 0;
    std::string_view name = e->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    std::string fdDir = "/proc/" + std::string(name) + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;  // gone, or another user's
    char buf[64];
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      std::string link = fdDir + "/" + f->d_name;
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
      if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == want) {
        found = pid;
        break;
      }
    }
    ::closedir(fds);
    if (found != 0) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::optional<uint64_t> socketInodeIn(std::string_view table, int localPort, int remotePort) {
  bool header = true;
  while (!table.empty()) {
    size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (header) {  // "  sl  local_address rem_address ..."
      header = false;
      continue;
    }
    std::vector<std::string_view> f = fieldsOf(line);
    if (f.size() < 10) continue;
    if (hexPort(f[1]) != localPort || hexPort(f[2]) != remotePort) continue;
    uint64_t inode = 0;
    auto [end, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (ec != std::errc() || end != f[9].data() + f[9].size() || inode == 0) continue;
    return inode;
  }
  return std::nullopt;
}

int pidForLocalPort(int clientPort, int serverPort) {
  if (clientPort <= 0 || serverPort <= 0) return 0;
  // The kernel lists the tables a piece per read and walks on by position, so a listing taken
  // while other sockets open and close can skip a line: a miss is looked for again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      auto text = readFile(table);
      if (!text) continue;
      if (auto inode = socketInodeIn(*text, clientPort, serverPort)) {
        return pidHoldingSocket(*inode);
      }
    }
  }
  return 0;
}

std::string exePathOfPID(int pid) {
  if (pid <= 0) return "";
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

bool isRunningImage(const std::string& path) { return sameFile(path, "/proc/self/exe"); }

Result<ProcessRef> ProcessRef::open(int pid) {
  if (pid <= 0 || pid == ::getpid()) {
    return fail(Error::invalid("process " + std::to_string(pid) + " may not be signalled"));
  }
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return fail(errnoError(errno, "opening process " + std::to_string(pid)));
  return ProcessRef(pid, fd);
}

ProcessRef& ProcessRef::operator=(ProcessRef&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = o.pid_;
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

ProcessRef::~ProcessRef() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessRef::alive() const {
  if (fd_ < 0) return false;
  // A pidfd turns readable when its process ends.
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 0;
}

void killPID(const ProcessRef& process) {
  if (process.fd_ < 0) return;
  ::syscall(SYS_pidfd_send_signal, process.fd_, SIGKILL, nullptr, 0);
}

}  // namespace tavrin
