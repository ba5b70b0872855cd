// Which account a local TCP connection comes from: the owner (uid) of the socket at the other end
// of a connection accepted on this machine, asked of the kernel's socket diagnostics (netlink
// sock_diag by the connection's address pair) and, where that is not available, read from
// /proc/net/tcp and tcp6. The local server serves its owner's account only. Also which accounts
// listen on a loopback port, before the program hands its start to what answers there.
// Thread-safe: every call asks afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin {

// The uid of the process's effective user, the account connections are compared with.
uint32_t ownUid();

// The owner of the socket at the other end of `fd`, a connected IPv4 or IPv6 TCP socket whose
// peer is on this machine. Errors: kNotFound when neither the kernel's diagnostics nor the
// /proc tables list the peer's socket as open (its program closed it, or it is not on this
// machine); kIO when `fd` is no connected TCP socket or nothing can be asked.
[[nodiscard]] Result<uint32_t> peerUid(int fd);

// The uid column of the line in a /proc/net/tcp or tcp6 table whose local end is `localHex` and
// whose remote end is `remoteHex`, both in the table's own spelling ("0100007F:1F49"; letters of
// either case); nullopt when the table has no such line, or only one of a socket its program has
// closed (inode 0: TIME_WAIT lines read as uid 0, whoever made them).
std::optional<uint32_t> uidInSocketTable(std::string_view table, std::string_view localHex,
                                         std::string_view remoteHex);

// The owners of the sockets that would take a TCP connection to 127.0.0.1:`port`: those listening
// on that address or on any (IPv4, or IPv6 "::" and "::ffff:127.0.0.1"), read from /proc/net/tcp
// and tcp6; empty when none listens. Errors: a table that cannot be read ("finding who listens on
// port N: ...").
[[nodiscard]] Result<std::vector<uint32_t>> loopbackListenerUids(int port);

// The uid column of the listening lines (state 0A) in a /proc/net/tcp or tcp6 table whose local
// end is 127.0.0.1 or any address at `port`, in table order.
std::vector<uint32_t> listenerUidsInSocketTable(std::string_view table, int port);

}  // namespace tavrin
