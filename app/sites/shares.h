// Project shares: local-network file servers and public tunnels. Thread-safe.
#pragma once

namespace tavrin {

// Stops every project share (its local-network server and its public tunnel). Shutdown calls it.
void stopAllShares();

}  // namespace tavrin
