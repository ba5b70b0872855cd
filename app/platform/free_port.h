// A free TCP port on the loopback address, for child servers (the model server, the image server).
// Thread-safe.
#pragma once

namespace tavrin {

// Listens on 127.0.0.1:0, reads the port the system gave and closes the listener again; 18080 when
// listening fails. The port may be taken by someone else before the caller uses it.
int freePort();

}  // namespace tavrin
