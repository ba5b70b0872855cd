// Internal to the HTTP server: the state shared by the accept loop and the connection threads,
// and the connection loop that reads requests and writes answers on one socket.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/context.h"
#include "http/server.h"
#include "http/types.h"
#include "platform/hangup_watch.h"

namespace tavrin::http_internal {

// Shared by the server object, its accept thread and every connection thread (each holds a
// reference, so the state outlives a server object destroyed while a handler still runs).
struct ServerCore {
  // Fixed before serving:
  Handler handler;
  HttpServerOptions options;
  std::unique_ptr<HangupWatcher> watcher;  // null when it could not be made: no hang-up notices
  Context closing;                         // ends when shutdown begins
  CancelFn beginClosing;
  Context cutoff;  // ends when shutdown cuts connections off
  CancelFn cutOff;

  std::mutex mu;
  std::condition_variable cv;  // signalled when a connection goes or turns idle
  // Guarded by mu:
  struct Conn {
    int fd;
    bool active;  // a request is being handled
  };
  std::unordered_map<uint64_t, Conn> conns;
  uint64_t nextConnId = 1;
  bool shuttingDown = false;
  size_t maxConns = 1;  // set at start, before the accept thread runs

  // Waits until fewer than maxConns connections are open. Returns false when shutdown began.
  bool waitForRoom();

  // Adds an accepted connection. Returns 0 (and closes nothing) when shutting down.
  uint64_t addConn(int fd);
  // Marks the connection busy with a request or idle between requests. Returns false when the
  // server is shutting down and the connection should end instead of waiting for a new request.
  bool setActive(uint64_t id, bool active);
  // Forgets the connection; the caller closes the socket afterwards.
  void removeConn(uint64_t id);
};

// Serves requests on `fd` until the client leaves, an error or shutdown ends the connection.
// Closes `fd` and removes the connection from `core` before returning. Never throws.
void runConnection(const std::shared_ptr<ServerCore>& core, uint64_t id, int fd);

}  // namespace tavrin::http_internal
