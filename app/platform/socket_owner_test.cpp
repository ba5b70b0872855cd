/*
 * Checks how the account behind a TCP connection or a listening port is found, in two layers. The
 * first two tests feed hand-written /proc/net tables to the parsers, so rows and columns can be
 * shaped at will. The other two open real loopback sockets through listenOn and ask peerUid and
 * loopbackListenerUids about them; this process made those sockets, so the expected owner is its
 * own uid.
 */
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/tcp_socket.h"

namespace tavrin {
namespace {

constexpr std::string_view kOwnerHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// Rows 1 and 2 are the two ends of one connection, uid 0 at the server and uid 1000 at the client,
// so mixing up local and remote would name the wrong account. Row 3 has inode 0 and must not be
// reported as uid 0.
TEST(UidInSocketTable, FindsTheOwnerOfTheSocketByBothEnds) {
  // 0x1F49 = 8009 (the server), 0xA2C4 = 41668 (a client of uid 1000).
  const std::string tcp =
      std::string(kOwnerHead) +
      "   0: 0100007F:1F49 00000000:0000 0A 00000000:00000000 00:00000000 00000000 "
      "    0        0 1001 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:1F49 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000 "
      "    0        0 1002 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:A2C4 0100007F:1F49 01 00000000:00000000 00:00000000 00000000 "
      " 1000        0 1003 1 0000000000000000 20 4 30 10 -1\n"
      "   3: 0100007F:B000 0100007F:1F49 06 00000000:00000000 03:00000F9E 00000000 "
      "    0        0 0 3 0000000000000000\n";
  const std::string tcp6 = std::string(kOwnerHead) +
                           "   0: 0000000000000000FFFF00000100007F:A2C5 "
                           "0000000000000000FFFF00000100007F:1F49 01 00000000:00000000 "
                           "00:00000000 00000000 65534        0 2001 1 0000000000000000 20 4 30\n"
                           "   1: 00000000000000000000000001000000:A2C6 "
                           "00000000000000000000000001000000:1F49 01 00000000:00000000 "
                           "00:00000000 00000000  1001        0 2002 1 0000000000000000 20 4 30\n";
  struct Case {
    std::string name;
    std::string table, local, remote;
    // Uid 0 is a real answer, as in the "v4 server end" case, so a missing match has to be nullopt
    // and not 0.
    std::optional<uint32_t> want;
  };
  // The swapped case asks for row 3 with its ends exchanged. The short line stops after the state,
  // so it has no uid column. In the bad uid line both ends match and the inode is 7, which leaves
  // x1 in the uid column as the one reason to refuse it.
  for (const auto& c : std::vector<Case>{
           {"v4 client", tcp, "0100007F:A2C4", "0100007F:1F49", 1000},
           {"v4 server end", tcp, "0100007F:1F49", "0100007F:A2C4", 0},
           {"lower-case hex", tcp, "0100007f:a2c4", "0100007f:1f49", 1000},
           {"v4 unknown port", tcp, "0100007F:A2C5", "0100007F:1F49", std::nullopt},
           {"ends swapped do not match", tcp, "0100007F:1F49", "0100007F:B000", std::nullopt},
           {"closed socket (TIME_WAIT)", tcp, "0100007F:B000", "0100007F:1F49", std::nullopt},
           {"v6 mapped v4", tcp6, "0000000000000000FFFF00000100007F:A2C5",
            "0000000000000000FFFF00000100007F:1F49", 65534},
           {"v6 loopback", tcp6, "00000000000000000000000001000000:A2C6",
            "00000000000000000000000001000000:1F49", 1001},
           {"v6 unknown", tcp6, "00000000000000000000000001000000:A2C7",
            "00000000000000000000000001000000:1F49", std::nullopt},
           {"header only", std::string(kOwnerHead), "0100007F:A2C4", "0100007F:1F49", std::nullopt},
           {"short line", std::string(kOwnerHead) + "   2: 0100007F:A2C4 0100007F:1F49 01\n",
            "0100007F:A2C4", "0100007F:1F49", std::nullopt},
           {"bad uid",
            std::string(kOwnerHead) + "   2: 0100007F:A2C4 0100007F:1F49 01 0:0 0:0 0 x1 0 7 1\n",
            "0100007F:A2C4", "0100007F:1F49", std::nullopt},
           {"empty", "", "0100007F:A2C4", "0100007F:1F49", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uidInSocketTable(c.table, c.local, c.remote), c.want);
  }
}

// Who listens where a connection to 127.0.0.1 would go: on that address or on any, in either
// table; never a connection's line, nor a listener on another port or address.
TEST(ListenerUidsInSocketTable, NamesTheListenersALoopbackConnectionReaches) {
  // 0x1F49 = 8009.
  const std::string tcp =
      std::string(kOwnerHead) +
      "   0: 0100007F:1F49 00000000:0000 0A 00000000:00000000 00:00000000 00000000 "
      "65534        0 1001 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000:1f49 00000000:0000 0A 00000000:00000000 00:00000000 00000000 "
      " 1000        0 1002 1 0000000000000000 100 0 0 10 0\n"
      "   2: 0200007F:1F49 00000000:0000 0A 00000000:00000000 00:00000000 00000000 "
      " 1001        0 1003 1 0000000000000000 100 0 0 10 0\n"
      "   3: 0100007F:1F4A 00000000:0000 0A 00000000:00000000 00:00000000 00000000 "
      " 1002        0 1004 1 0000000000000000 100 0 0 10 0\n"
      "   4: 0100007F:1F49 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000 "
      " 1003        0 1005 1 0000000000000000 20 4 30 10 -1\n"
      "   5: 0100007F:01F49 00000000:0000 0A 00000000:00000000 00:00000000 00000000 "
      " 1004        0 1006 1 0000000000000000 100 0 0 10 0\n";
  const std::string tcp6 =
      std::string(kOwnerHead) +
      "   0: 00000000000000000000000000000000:1F49 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000 2000 0 2001 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:1F49 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000 2001 0 2002 1 0000000000000000 100 0 0 10 0\n"
      "   2: 00000000000000000000000001000000:1F49 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000 2002 0 2003 1 0000000000000000 100 0 0 10 0\n";
  struct Case {
    std::string name;
    std::string table;
    int port;
    std::vector<uint32_t> want;
  };
  for (const auto& c : std::vector<Case>{
           {"v4 loopback and any", tcp, 8009, {65534, 1000}},
           {"v4 other port", tcp, 8010, {1002}},
           {"v4 nobody", tcp, 9000, {}},
           {"v6 any and mapped loopback, not ::1", tcp6, 8009, {2000, 2001}},
           {"header only", std::string(kOwnerHead), 8009, {}},
           {"empty", "", 8009, {}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listenerUidsInSocketTable(c.table, c.port), c.want);
  }
}

// A loopback listener of `family` on any free port, with its address.
int listenOn(int family, sockaddr_storage& addr, socklen_t& len) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Zeroing leaves the port at 0, which makes bind pick a free one, so the tests need no fixed
  // port.
  addr = {};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  // getsockname must follow bind: it overwrites `addr` with the port the kernel chose, which
  // callers need to connect or to look the listener up.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Real connections over loopback: the server's end names the client's account; a client that
// has gone, a listener and a socket that is not TCP/IP name none.
TEST(PeerUid, NamesTheAccountAtTheOtherEnd) {
  struct Case {
    std::string name;
    int family;
    bool closeClient;
    bool found;
  };
  for (const auto& c : std::vector<Case>{{"v4", AF_INET, false, true},
                                         {"v6", AF_INET6, false, true},
                                         {"v4 client gone", AF_INET, true, false},
                                         {"v6 client gone", AF_INET6, true, false}}) {
    SCOPED_TRACE(c.name);
    sockaddr_storage addr;
    socklen_t len;
    int listener = listenOn(c.family, addr, len);
    if (listener < 0 && c.family == AF_INET6) {
      GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    ASSERT_GE(listener, 0);
    int client = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // connect returns before accept4 is called because the kernel completes the handshake into the
    // listener's backlog, so one thread can play both ends.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    // The client must be gone before peerUid asks. The server's end is still open and knows its
    // peer's address, so the expected error is kNotFound and not kIO.
    if (c.closeClient) ::close(client);
    auto uid = peerUid(server);
    if (c.found) {
      ASSERT_TRUE(uid.has_value()) << uid.error().message();
      EXPECT_EQ(*uid, ownUid());
      EXPECT_EQ(*uid, static_cast<uint32_t>(::geteuid()));
    } else {
      ASSERT_FALSE(uid.has_value()) << *uid;
      EXPECT_TRUE(uid.error().is(ErrorCode::kNotFound)) << uid.error().message();
    }
    if (!c.closeClient) ::close(client);
    ::close(server);
    ::close(listener);
  }
  sockaddr_storage addr;
  socklen_t len;
  int listener = listenOn(AF_INET, addr, len);
  ASSERT_GE(listener, 0);
  EXPECT_FALSE(peerUid(listener).has_value()) << "a listener has no peer";
  ::close(listener);
  int pair[2];
  // This pair is connected, so the failure has to come from its not being TCP/IP, not from the
  // lack of a peer.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_FALSE(peerUid(pair[0]).has_value()) << "not a TCP/IP socket";
  ::close(pair[0]);
  ::close(pair[1]);
}

// A real listener of ours is found by its port; once closed, nobody listens there.
TEST(LoopbackListenerUids, FindsOurListener) {
  sockaddr_storage addr;
  socklen_t len;
  int listener = listenOn(AF_INET, addr, len);
  ASSERT_GE(listener, 0);
  // sin_port is in network byte order, while loopbackListenerUids takes a plain number such as
  // 8009.
  const int port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  auto uids = loopbackListenerUids(port);
  ASSERT_TRUE(uids.has_value()) << uids.error().message();
  EXPECT_EQ(*uids, std::vector<uint32_t>{ownUid()});
  ::close(listener);
  // Nobody listening is a success with an empty list, kept apart from the error for a table that
  // cannot be read.
  uids = loopbackListenerUids(port);
  ASSERT_TRUE(uids.has_value()) << uids.error().message();
  EXPECT_TRUE(uids->empty());
}

}  // namespace
}  // namespace tavrin
