// The local HTTP server on the loopback listener opened at start-up. startHttpServer serves in a
// thread of its own until shutdownHttpServer. Both are called from the main thread only.
#pragma once

#include <chrono>

namespace tavrin {

// Serves HTTP on `listenFd`, an already bound and listening loopback socket, in its own thread;
// takes ownership of the socket. Returns at once. Serving errors are ignored.
void startHttpServer(int listenFd);

// Stops accepting, gives open requests up to `grace` to finish and cuts off what remains.
void shutdownHttpServer(std::chrono::milliseconds grace);

}  // namespace tavrin
