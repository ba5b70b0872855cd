// Loopback listening sockets for the local API. Only 127.0.0.1 is ever bound. Thread-safe.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "platform/socket.h"  // closeSocket

namespace tavrin {

// A listening TCP socket (close-on-exec) on 127.0.0.1. When `port` > 0 it first tries that port;
// if that fails, or when `port` <= 0, it listens on any free loopback port and returns that result.
// Errors read like "listen tcp 127.0.0.1:0: bind: address already in use".
[[nodiscard]] Result<int> listen(int64_t port);

// The local port a socket is bound to; 0 when unknown.
int localPort(int fd);

}  // namespace tavrin
