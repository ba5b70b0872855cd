/*
 * Opens, accepts, reads, writes, probes and closes TCP sockets as raw descriptors, keeping no
 * state between calls except inside an Acceptor. Listeners are made by listenLoopback, which hands
 * back an open descriptor or closes it and fails with wording from the caller's callback. Calls
 * returning a Result report errors in detail, and those with a deadline recompute the remaining
 * time before each poll. Calls returning long or bool take a relative timeout, wait through
 * pollOne and fold failures into the value. Receive times must be switched on with
 * enableReceiveTimes before recvStamped can report them.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "platform/fs.h"

namespace tavrin {
namespace {

// The cast keeps only the low 16 bits, so 65536 would become 0 and mean "any free port". Callers
// must check the range first where the port is not known to fit.
sockaddr_in loopbackAddr(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A close-on-exec listener on 127.0.0.1:`port` (0: any free port). Errors name the failing step
// ("socket", "bind" or "listen") through `where`. SO_REUSEADDR as usual for servers: a restart may
// bind again while old connections sit in TIME_WAIT; two listeners still cannot share the port.
Result<int> listenLoopback(int port, int backlog,
                           const std::function<std::string(std::string_view)>& where,
                           bool allInterfaces = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError(errno, where("socket")));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopbackAddr(port);
  if (allInterfaces) a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Stays null on success. The chained test skips listen after a failed bind, so errno still
  // belongs to the step named here.
  const char* step = nullptr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    step = "bind";
  } else if (::listen(fd, backlog) != 0) {
    step = "listen";
  }
  if (step) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(errnoError(e, where(step)));
  }
  return fd;
}

// Turns an absolute deadline into poll's timeout: -1 (wait forever) without one, 0 once it has
// passed. Rounding up matters: with 0.4 ms left the result is 1, whereas rounding down would give
// 0 and report a time-out too early. The cap at INT_MAX keeps a distant deadline from overflowing
// into a negative number, which poll takes as no limit.
int pollTimeoutMs(std::optional<SteadyTime> deadline) {
  if (!deadline) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

}  // namespace

Result<int> openLoopbackListener(int port) {
  return listenLoopback(port, SOMAXCONN, [port](std::string_view step) -> std::string {
    if (step == "bind") return fmt::format("binding 127.0.0.1:{}", port);
    return step == "listen" ? "listening" : "opening a socket";
  });
}

Result<int> openShareListener() {
  // Port 0 lets the system choose, so the caller learns the number through socketLocalPort. The
  // final `true` replaces the loopback address with the wildcard one.
  return listenLoopback(
      0, SOMAXCONN,
      [](std::string_view step) -> std::string {
        if (step == "bind") return "listen tcp 0.0.0.0:0: bind";
        return step == "listen" ? "listen tcp 0.0.0.0:0: listen" : "listen tcp 0.0.0.0:0: socket";
      },
      true);
}

int socketLocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // The structure holds an IPv4 address only, so a socket of another family counts as unknown.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) {
    return -1;
  }
  return ntohs(a.sin_port);
}

Result<int> connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError(errno, "opening a socket"));
  sockaddr_in a = loopbackAddr(port);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    ::close(fd);
    Error err = errnoError(e, fmt::format("connecting to 127.0.0.1:{}", port));
    // Only the code changes, so callers can tell "nobody listens there" from other failures while
    // the message keeps its text.
    if (e == ECONNREFUSED) err = Error(ErrorCode::kUnreachable, err.message());
    return fail(err);
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

Result<std::unique_ptr<Acceptor>> Acceptor::create(int listenFd) {
  // Non-blocking, so stop() can never hang in write, even if the counter were full.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(errnoError(errno, "creating the accept wake-up"));
  return std::unique_ptr<Acceptor>(new Acceptor(listenFd, wake));
}

// Run this only after accept() has returned in every thread. stop() wakes a waiting thread but
// does not wait for it, and a closed descriptor number may soon belong to another file.
Acceptor::~Acceptor() {
  ::close(listenFd_);
  ::close(wakeFd_);
}

void Acceptor::stop() {
  uint64_t one = 1;
  // The eventfd counter stays readable once written, so every later poll sees it.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

Result<int> Acceptor::accept() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "waiting for connections"));
    }
    // Tested before the listener, so a stop wins over a connection that is ready at the same
    // moment. The counter is never read back, which is what makes the stop permanent.
    if (fds[1].revents != 0) return fail(Error::canceled());
    if (fds[0].revents & (POLLERR | POLLNVAL)) return fail(Error::io("listener failed"));
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // The peer gave up between poll and accept, or a signal came: just wait again.
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
      Error err = errnoError(e, "accepting");
      // The waiting connection may stay queued in these cases, so the next poll can return at
      // once; a caller that retries without a pause would spin.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        err = Error(ErrorCode::kUnavailable, err.message());
      }
      return fail(err);
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }
}

Result<size_t> recvSome(int fd, char* buf, size_t n, std::optional<SteadyTime> deadline) {
  for (;;) {
    // Without a deadline the poll is skipped and recv itself blocks. After a signal the loop
    // computes the remaining time again, so interruptions do not extend the wait.
    if (deadline) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, pollTimeoutMs(deadline));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError(errno, "reading"));
      }
      if (r == 0) return fail(Error::deadline());
    }
    ssize_t got = ::recv(fd, buf, n, 0);
    // Zero means the end of the stream only if `n` is above 0, since a zero-length read also
    // returns 0.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return fail(errnoError(errno, "reading"));
  }
}

void enableReceiveTimes(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

Result<StampedRead> recvStamped(int fd, char* buf, size_t n, RecvMode mode) {
  int flags = mode == RecvMode::kPeek ? MSG_PEEK : mode == RecvMode::kExact ? MSG_WAITALL : 0;
  iovec iov{buf, n};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  for (;;) {
    // Built anew for each attempt because recvmsg uses msg_controllen for output as well as input.
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(fd, &msg, flags);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "reading"));
    }
    // `received` stays at the clock's epoch when no timestamp message came with the data.
    StampedRead r;
    r.bytes = static_cast<size_t>(got);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        // Copied rather than cast, as CMSG_DATA is not guaranteed to be aligned for a timespec.
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        r.received = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
      }
    }
    return r;
  }
}

Result<std::vector<size_t>> waitReadable(std::span<const int> fds, SteadyTime deadline) {
  std::vector<pollfd> p(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i], POLLIN, 0};
  for (;;) {
    int r = ::poll(p.data(), p.size(), pollTimeoutMs(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "waiting for data"));
    }
    std::vector<size_t> out;
    for (size_t i = 0; i < p.size(); ++i) {
      // Any event counts, including hang-up and error, which poll reports unasked; the caller's
      // next read then shows the end or the error.
      if (p[i].revents != 0) out.push_back(i);
    }
    return out;
  }
}

Result<void> sendAll(int fd, std::initializer_list<std::string_view> pieces,
                     std::optional<SteadyTime> deadline) {
  constexpr size_t kMaxPieces = 8;
  iovec iov[kMaxPieces];
  size_t count = 0;
  for (std::string_view p : pieces) {
    // Empty pieces do not count towards the limit, and if all are empty nothing is sent and the
    // call succeeds. Too many pieces fail here, before the first byte goes out.
    if (p.empty()) continue;
    if (count == kMaxPieces) return fail(Error::invalid("writing: too many pieces"));
    iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    // With a deadline the socket is never waited on inside sendmsg, only in poll, which can stop.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, pollTimeoutMs(deadline));
        if (r < 0 && errno != EINTR) return fail(errnoError(errno, "writing"));
        if (r == 0) return fail(Error::deadline().wrap("writing"));
        continue;
      }
      return fail(errnoError(errno, "writing"));
    }
    // Drops the pieces sent whole and moves the start of the one cut short. With pieces of 5 and
    // 10 bytes and 8 sent, the first is dropped, 3 remain, and the second resumes at byte 3 with 7
    // to go.
    auto left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

void shutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void shutdownSocketWrite(int fd) { ::shutdown(fd, SHUT_WR); }

void closeSocket(int fd) {
  // A negative value stands for "no socket" and is ignored.
  if (fd >= 0) ::close(fd);
}

namespace {

// poll() that restarts after signals; returns the revents or 0 on time-out, -1 on error.
int pollOne(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    return p.revents;
  }
}

}  // namespace

bool waitSocketReadable(int fd, std::chrono::milliseconds timeout) {
  // An error from pollOne (-1) also gives true: the following read will not wait and reports the
  // failure itself.
  return pollOne(fd, POLLIN | POLLRDHUP, timeout) != 0;
}

long socketRead(int fd, char* buf, size_t n, std::chrono::milliseconds timeout) {
  // A time-out gives -1, which keeps 0 free for the end of the stream.
  if (!waitSocketReadable(fd, timeout)) return -1;
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

long socketWrite(int fd, const char* buf, size_t n, std::chrono::milliseconds timeout) {
  size_t done = 0;
  while (done < n) {
    // Never blocks in send, so a full buffer shows up as EAGAIN and the waiting happens in
    // pollOne, under the time limit.
    ssize_t r = ::send(fd, buf + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ev = pollOne(fd, POLLOUT, timeout);
      // Earlier rounds may already have sent bytes; -1 does not tell how many.
      if (ev <= 0 || (ev & (POLLERR | POLLHUP))) return -1;
      continue;
    }
    return -1;
  }
  return static_cast<long>(done);
}

bool isPeerClosed(int fd) {
  int ev = pollOne(fd, POLLIN | POLLRDHUP, std::chrono::milliseconds(0));
  if (ev < 0) return true;
  if (ev == 0) return false;
  // A peer that ended its sending side counts as closed even if bytes it sent before are still
  // unread.
  if (ev & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char c;
  // Peeking leaves the byte queued for the real reader.
  ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r == 0) return true;
  return r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void setResetOnClose(int fd) {
  // Lingering on with zero seconds makes close discard unsent data and reset the connection.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void socketAddress(int fd, bool remote, std::string& ip, int& port) {
  // Set first, so every early return and any other address family leaves "unknown" behind.
  ip.clear();
  port = -1;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((remote ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
  }
  ip = buf;
}

bool isLoopbackOrUnspecified(std::string_view address) {
  // inet_pton needs a terminated string and rejects a zone: "fe80::1%eth0" becomes "fe80::1".
  // Without a '%' the whole text is kept.
  std::string text(address.substr(0, address.find('%')));  // no zone index
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    const uint8_t* b = v6.s6_addr;
    return b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0);
  }
  return false;
}

namespace {

Result<int> listenOn(int64_t port) {
  // Checked while still 64 bits wide, before the narrowing casts could turn a bad number into a
  // valid port.
  if (port < 0 || port > 65535) {
    return fail(Error::invalid(fmt::format("listen tcp 127.0.0.1:{}: invalid port", port)));
  }
  return listenLoopback(static_cast<int>(port), SOMAXCONN, [port](std::string_view step) {
    return fmt::format("listen tcp 127.0.0.1:{}: {}", port, step);
  });
}

}  // namespace

Result<int> listen(int64_t port) {
  if (port > 0) {
    // The first error is dropped, also for a port above 65535, so the caller must ask localPort
    // which port it really got.
    if (auto fd = listenOn(port)) return fd;
  }
  return listenOn(0);
}

int localPort(int fd) { return std::max(socketLocalPort(fd), 0); }

int freePort() {
  constexpr int kFallback = 18080;
  auto fd = listenLoopback(0, 1, [](std::string_view step) { return std::string(step); });
  if (!fd) return kFallback;
  int port = socketLocalPort(*fd);
  ::close(*fd);
  return port > 0 ? port : kFallback;
}

bool loopbackPortInUse(int port) {
  // Port 0 must be excluded: binding it picks a free port and says nothing about a listener.
  if (port <= 0 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connections of ours in TIME_WAIT on that port must not count as a listener.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopbackAddr(port);
  bool inUse =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return inUse;
}

}  // namespace tavrin
