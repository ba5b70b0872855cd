// Other processes on this machine: which one holds the client end of a loopback TCP connection
// (from /proc/net/tcp and tcp6, then the socket among /proc/<pid>/fd), the executable it runs, and
// ending it through a process handle (a pidfd), so a process id reused meanwhile is never hit.
// Thread-safe: every call reads /proc afresh; a ProcessRef belongs to its owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// The socket inode of the connection in a /proc/net/tcp or tcp6 table whose local port is
// `localPort` and whose remote port is `remotePort`; nullopt when the table has none (or only
// ones without an inode, such as connections in TIME_WAIT).
std::optional<uint64_t> socketInodeIn(std::string_view table, int localPort, int remotePort);

// The process that holds the connection from local port `clientPort` to `serverPort` on this
// machine; 0 when the client port is 0, no such connection is known, or no process whose
// descriptors may be read holds it.
int pidForLocalPort(int clientPort, int serverPort);

// The executable process `pid` runs ("/proc/<pid>/exe" without " (deleted)"); empty when unknown.
std::string exePathOfPID(int pid);

// True when `path` is the image this process runs (same device and inode), even after the file
// at its old path was replaced.
bool isRunningImage(const std::string& path);

// A handle on one process, taken before anything about it is read, so the process it signals is
// the one that was looked at.
class ProcessRef {
 public:
  // Errors: kNotFound when the process has gone; kInvalidArgument for our own process or an id
  // of 0 or less; the system's error otherwise.
  [[nodiscard]] static Result<ProcessRef> open(int pid);
  ProcessRef(ProcessRef&& o) noexcept : pid_(o.pid_), fd_(o.fd_) { o.fd_ = -1; }
  ProcessRef& operator=(ProcessRef&& o) noexcept;
  ProcessRef(const ProcessRef&) = delete;
  ProcessRef& operator=(const ProcessRef&) = delete;
  ~ProcessRef();

  int pid() const { return pid_; }
  // Whether the process is still running (not yet ended).
  bool alive() const;

 private:
  ProcessRef(int pid, int fd) : pid_(pid), fd_(fd) {}
  friend void killPID(const ProcessRef& process);
  int pid_;
  int fd_;
};

// Ends the process at once (SIGKILL through its handle); errors are ignored.
void killPID(const ProcessRef& process);

}  // namespace tavrin
