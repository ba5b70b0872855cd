// The loopback HTTP/1.1 server of the local API.
//  - startHttpServer / shutdownHttpServer: the process-wide server that start-up runs on its
//    listener with the route table it is given.
//  - HttpServer: the same server around any handler (tests, benchmarks).
// Each connection gets its own thread, so long streams never hold up other requests. The only time
// limit is on reading a request's head (10 s, counted from when the connection starts waiting for
// it); bodies and answers may take as long as they need. Each request's Context ends as soon as
// its client disconnects. Shutdown stops accepting, ends idle connections and event streams at
// once, gives running requests up to a grace period, then cuts off what remains.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.h"
#include "http/types.h"

namespace tavrin {

// Serves `handler` (the program's route table) on `listenFd`, an already bound and listening
// loopback socket, in threads of its own, and returns at once. Takes ownership of the socket.
// Serving errors are logged and otherwise ignored. REQUIRES: called once; listenPort() already set.
void startHttpServer(int listenFd, Handler handler);

// Stops accepting, ends idle connections and event streams, waits up to `grace` for running
// requests, then cuts off every connection still open. Returns within about `grace` plus half a
// second. Does nothing when the server was not started; later calls do nothing.
void shutdownHttpServer(std::chrono::milliseconds grace);

struct HttpServerOptions {
  // Time allowed for reading one request's head, from when the connection starts waiting for it.
  std::chrono::milliseconds headerTimeout{10000};
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, HttpServerOptions options = {});
  // Shuts down with no grace when still serving.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts serving on `listenFd` (taken over, closed at shutdown) and returns at once.
  // Errors: kIO when the server's threads or kernel objects cannot be made (the socket is closed).
  // REQUIRES: called at most once.
  [[nodiscard]] Result<void> start(int listenFd);

  // As shutdownHttpServer. Idempotent.
  void shutdown(std::chrono::milliseconds grace);

  // Open connections (tests).
  size_t connectionCountForTest() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tavrin
