// Whether a loopback TCP port is held by some listener right now. Used after a child server failed
// to start, to tell "the port was taken meanwhile" from other failures. Thread-safe.
#pragma once

namespace tavrin {

// True when binding 127.0.0.1:<port> fails with "address already in use". False when the port is
// free or the check itself fails for another reason.
bool loopbackPortInUse(int port);

}  // namespace tavrin
