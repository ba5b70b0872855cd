// A loopback listener that answers no connection, for tests of connect time limits. Tests only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/tcp_socket.h"

namespace tavrin {

// A loopback listener that takes no further connection: with a backlog of 0 and one connection
// (held here) waiting in its queue, the system drops every later connection request unanswered,
// as a route into nowhere does, so a connect waits until its time limit.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listening on loopback failed";
      return;
    }
    port_ = ntohs(a.sin_port);
    auto queued = connectLoopback(port_);
    if (!queued) {
      ADD_FAILURE() << queued.error().message();
      return;
    }
    queued_ = *queued;
  }
  ~FullListener() {
    if (queued_ >= 0) closeSocket(queued_);
    if (fd_ >= 0) closeSocket(fd_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int queued_ = -1;
  int port_ = 0;
};

}  // namespace tavrin
