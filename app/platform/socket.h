// Plain operations on a connected TCP socket, for servers that drive their own connections (the
// test fakes, the page server): waiting with a time limit, reading and writing without SIGPIPE,
// telling whether the peer has gone, and closing with a reset. Every function works on a file
// descriptor the caller owns; none closes it unless named so. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/tcp_socket.h"  // closeSocket, shutdownSocket

namespace tavrin {

// Waits until `fd` has data to read, the peer closed, or `timeout` passed. True when reading
// would not block (data, end of stream or an error pending).
bool waitSocketReadable(int fd, std::chrono::milliseconds timeout);

// recv/send on a connected socket. Return the byte count, 0 at the end of the stream (read), or
// -1 on an error or a time-out. socketWrite writes everything, waiting up to `timeout` for room
// each time the kernel buffer is full, and never raises SIGPIPE.
long socketRead(int fd, char* buf, size_t n, std::chrono::milliseconds timeout);
long socketWrite(int fd, const char* buf, size_t n, std::chrono::milliseconds timeout);

// True when the peer has closed or reset the connection. Data waiting unread does not count as
// closed. Never blocks.
bool isPeerClosed(int fd);

// Makes the final close send a reset (RST) instead of an orderly end, so the peer sees the
// connection break.
void setResetOnClose(int fd);

// "127.0.0.1" and the port of the local or remote end; empty and -1 when unknown.
void socketAddress(int fd, bool remote, std::string& ip, int& port);

}  // namespace tavrin
