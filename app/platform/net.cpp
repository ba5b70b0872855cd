#include "platform/net.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace tavrin {
namespace {

Result<int> listenOn(int64_t port) {
  std::string where = fmt::format("listen tcp 127.0.0.1:{}", port);
  if (port < 0 || port > 65535) return fail(Error::invalid(where + ": invalid port"));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError(errno, where + ": socket"));
  // As usual for servers: a restart may bind again while old connections sit in TIME_WAIT. Two
  // listeners still cannot share the port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errnoError(e, where + ": bind"));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errnoError(e, where + ": listen"));
  }
  return fd;
}

}  // namespace

Result<int> listen(int64_t port) {
  if (port > 0) {
    if (auto fd = listenOn(port)) return fd;
  }
  return listenOn(0);
}

int localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace tavrin
