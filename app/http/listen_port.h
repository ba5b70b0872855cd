// listenPort: the TCP port the local API really listens on. Written once by start-up after
// binding and before the HTTP server or any task starts; read without a lock by the local-only
// guard, the window opener and the instance guard. 0 until set. Thread-safe.
#pragma once

namespace tavrin {

int listenPort();
void setListenPort(int port);

}  // namespace tavrin
