// Loopback TCP sockets, the one socket module: listening (listen, free ports, port probes),
// accepting, connecting, reading and writing whole buffers, and the plain operations on a
// connected socket that servers driving their own connections use. Sockets are plain file
// descriptors owned by the caller and are always close-on-exec, so child processes never hold a
// connection open. Thread-safe: every function works on the descriptors it is given; one descriptor
// may be shut down from another thread while a read or write on it is blocked (that read or write
// then ends).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrin {

// A TCP listener on 127.0.0.1:`port` (0: any free port), with the largest backlog the system
// allows. Errors: kIO with the failing step ("binding 127.0.0.1:80: permission denied").
[[nodiscard]] Result<int> openLoopbackListener(int port);

// The one listener on every IPv4 interface (0.0.0.0, a port the system picks): a project's
// read-only share server, which other devices on the local network reach. Errors: kIO ("listen
// tcp 0.0.0.0:0: bind: ...").
[[nodiscard]] Result<int> openShareListener();

// The local port a bound socket listens on or is connected from; -1 when unknown.
int socketLocalPort(int fd);

// A connection to 127.0.0.1:`port` (tests and benchmarks). Errors: kUnreachable when it is
// refused, else kIO.
[[nodiscard]] Result<int> connectLoopback(int port);

// Waits on a listening socket and accepts connections. `stop` wakes a blocked accept from any
// thread; after it, accept fails with kCanceled. The listener is closed by the destructor.
class Acceptor {
 public:
  // Takes ownership of `listenFd`. Errors: kIO when the wake-up descriptor cannot be made.
  [[nodiscard]] static Result<std::unique_ptr<Acceptor>> create(int listenFd);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // The next connection, with TCP_NODELAY set. Errors: kCanceled after stop(); kUnavailable when
  // the process is out of descriptors or memory (the caller waits a little and tries again);
  // kIO for a broken listener.
  [[nodiscard]] Result<int> accept();
  // Makes the current and every later accept() fail with kCanceled. Idempotent.
  void stop();

 private:
  Acceptor(int listenFd, int wakeFd) : listenFd_(listenFd), wakeFd_(wakeFd) {}
  const int listenFd_;
  const int wakeFd_;
};

// Reads up to `n` bytes. Returns 0 at the end of the stream. With a deadline, waits at most until
// then and fails with kDeadlineExceeded. Errors: kIO (reset, shut down, ...).
[[nodiscard]] Result<size_t> recvSome(int fd, char* buf, size_t n,
                                      std::optional<SteadyTime> deadline = std::nullopt);

// Reads like recvSome (no deadline) and also returns when the kernel received the newest of the
// bytes read (wall-clock time; requires enableReceiveTimes). kPeek leaves the bytes queued; kExact
// waits for all `n` bytes (fewer only at the end of the stream). For latency measurements that must
// not include the reader's own scheduling delays.
struct StampedRead {
  size_t bytes = 0;
  std::chrono::system_clock::time_point received;
};
enum class RecvMode { kSome, kPeek, kExact };
void enableReceiveTimes(int fd);
[[nodiscard]] Result<StampedRead> recvStamped(int fd, char* buf, size_t n,
                                              RecvMode mode = RecvMode::kSome);

// Waits until at least one of `fds` has data (or its end) to read, or until `deadline`. Returns the
// indexes of the readable ones (empty at the deadline). Errors: kIO.
[[nodiscard]] Result<std::vector<size_t>> waitReadable(std::span<const int> fds,
                                                       SteadyTime deadline);

// Writes every piece in order with as few system calls as the socket allows. Without a deadline it
// blocks as long as the peer reads nothing; with one it fails with kDeadlineExceeded when not
// everything is written by then (part may have gone: the stream is then broken). Never raises
// SIGPIPE. Errors: kIO when the peer went away or the socket was shut down.
[[nodiscard]] Result<void> sendAll(int fd, std::initializer_list<std::string_view> pieces,
                                   std::optional<SteadyTime> deadline = std::nullopt);
[[nodiscard]] inline Result<void> sendAll(int fd, std::string_view a, std::string_view b = {}) {
  return sendAll(fd, {a, b});
}

// Ends both directions; blocked reads and writes on `fd` in other threads return. The descriptor
// stays open. Errors are ignored.
void shutdownSocket(int fd);
// Ends our sending side only (the peer reads the end of the stream); reading goes on.
void shutdownSocketWrite(int fd);
void closeSocket(int fd);

// Plain operations on a connected TCP socket, for servers that drive their own connections (the
// test fakes, the page server): waiting with a time limit, reading and writing without SIGPIPE,
// telling whether the peer has gone, and closing with a reset. Every function works on a file
// descriptor the caller owns; none closes it unless named so. Thread-safe.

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

// True when `address`, an IPv4 or IPv6 address in text form ("127.0.0.1", "::1", "fe80::1%eth0"),
// is a loopback or unspecified one: 127.0.0.0/8, 0.0.0.0, ::1, ::, and those IPv4 addresses mapped
// into IPv6 ("::ffff:127.0.0.1"). False for names and anything else that is not an address.
bool isLoopbackOrUnspecified(std::string_view address);

// Loopback listening sockets for the local API. Only 127.0.0.1 is ever bound. Thread-safe.

// A listening TCP socket (close-on-exec) on 127.0.0.1. When `port` > 0 it first tries that port;
// if that fails, or when `port` <= 0, it listens on any free loopback port and returns that result.
// Errors read like "listen tcp 127.0.0.1:0: bind: address already in use".
[[nodiscard]] Result<int> listen(int64_t port);

// The local port a socket is bound to; 0 when unknown.
int localPort(int fd);

// A free TCP port on the loopback address, for child servers (the model server, the image server).
// Thread-safe.

// Listens on 127.0.0.1:0, reads the port the system gave and closes the listener again; 18080 when
// listening fails. The port may be taken by someone else before the caller uses it.
int freePort();

// Whether a loopback TCP port is held by some listener right now. Used after a child server failed
// to start, to tell "the port was taken meanwhile" from other failures. Thread-safe.

// True when binding 127.0.0.1:<port> fails with "address already in use". False when the port is
// free or the check itself fails for another reason.
bool loopbackPortInUse(int port);

}  // namespace tavrin
