/*
 * Puts time limits on socket calls by waiting in poll before or between them. Reading, writing and
 * the closed check share one poll helper whose result has three cases: negative for an error, 0
 * for a time-out, otherwise the events seen. No function here closes the descriptor.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin {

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
  // A failed poll (-1) also counts as readable, so that the recv that follows reports the error.
  return pollOne(fd, POLLIN | POLLRDHUP, timeout) != 0;
}

long socketRead(int fd, char* buf, size_t n, std::chrono::milliseconds timeout) {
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
    // MSG_DONTWAIT makes a full buffer return EAGAIN even on a blocking socket, which leaves the
    // waiting to poll and its limit.
    ssize_t r = ::send(fd, buf + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      // The kernel may take less than asked: with 300 of 1000 bytes accepted, the next send starts
      // at byte 300.
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ev = pollOne(fd, POLLOUT, timeout);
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
  if (ev & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char c;
  // Peeking leaves the byte queued for the next real read; 0 means the end of the stream.
  ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r == 0) return true;
  return r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void setResetOnClose(int fd) {
  // Lingering switched on with zero seconds makes close drop unsent data and send the reset.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void socketAddress(int fd, bool remote, std::string& ip, int& port) {
  ip.clear();
  port = -1;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((remote ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  // Zeroed so that another address family yields an empty ip, with port still -1.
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

}  // namespace tavrin
