/*
 * Exercises the socket helpers on real kernel sockets: loopback TCP pairs for sending, deadlines,
 * shutdown, accept and hang-up callbacks, and a Unix socket pair for the reads and writes that
 * take a timeout. The TCP tests that need both ends get them from connectPair, which fills a Pair
 * whose destructor closes them. A test that closes an end itself sets the field to -1, so that the
 * number is not closed twice. The waits use real time, so the limits leave some slack. The last
 * tests cover the choice of a listening port and the recognition of local addresses.
 */
#include "platform/tcp_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/hangup_watch.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected pair over loopback: the client side and the accepted side.
struct Pair {
  // Outlives both ends: the destructor's body closes them before the members are destroyed.
  std::unique_ptr<Acceptor> acceptor;
  int port = 0;
  // -1 means not open, so a pair left half filled by a failed connectPair is still cleaned up.
  int client = -1;
  int server = -1;
  ~Pair() {
    if (client >= 0) closeSocket(client);
    if (server >= 0) closeSocket(server);
  }
};

// Returns void because the ASSERT macros leave by a plain return. The pair comes in by reference,
// so an end stored before a failure still gets closed by ~Pair.
void connectPair(Pair& p) {
  auto l = openLoopbackListener(0);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  p.port = socketLocalPort(*l);
  ASSERT_GT(p.port, 0);
  auto a = Acceptor::create(*l);
  ASSERT_TRUE(a.has_value());
  p.acceptor = std::move(*a);
  // Connecting first works on a single thread, since the kernel completes the handshake from the
  // listen queue. Accepting first would block with nobody left to connect.
  auto c = connectLoopback(p.port);
  ASSERT_TRUE(c.has_value());
  p.client = *c;
  auto s = p.acceptor->accept();
  ASSERT_TRUE(s.has_value());
  p.server = *s;
}

TEST(TcpSocket, SendsAndReadsWithDeadline) {
  Pair p;
  connectPair(p);
  ASSERT_TRUE(sendAll(p.client, "abc", "def").has_value());
  char buf[16];
  std::string got;
  // TCP keeps no message boundaries: one read may give "abc" and the next "def", so read on until
  // all six bytes are in.
  while (got.size() < 6) {
    auto n = recvSome(p.server, buf, sizeof buf, Clock::now() + 2s);
    ASSERT_TRUE(n.has_value());
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abcdef");
  auto t0 = Clock::now();
  // Nothing is left to read, so the call has to sit out its deadline. The check below asks for 90
  // ms, not 100, to allow for timer rounding.
  auto n = recvSome(p.server, buf, sizeof buf, Clock::now() + 100ms);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().code(), ErrorCode::kDeadlineExceeded);
  EXPECT_GE(Clock::now() - t0, 90ms);
  closeSocket(p.client);
  p.client = -1;
  n = recvSome(p.server, buf, sizeof buf, Clock::now() + 2s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);  // end of stream
}

// A peer that reads nothing fills the buffers; a write with a deadline then gives up instead of
// blocking, and a reader that comes back later still gets the bytes in order.
TEST(TcpSocket, WriteWithADeadlineGivesUpOnAPeerThatDoesNotRead) {
  Pair p;
  connectPair(p);
  const std::string piece(1 << 20, 'x');
  Result<void> sent;
  // Counts whole pieces only: the send that fails ends the loop before the increment, though part
  // of its piece may already be in the buffers.
  size_t pieces = 0;
  // Loopback buffers hold a few MiB at most; 256 MiB cannot fit.
  while (pieces < 256 && (sent = sendAll(p.server, {piece}, Clock::now() + 100ms))) ++pieces;
  // Had all 256 pieces gone through, `sent` would hold a success and the test would stop here.
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().code(), ErrorCode::kDeadlineExceeded);
  EXPECT_GT(pieces, 0u);
  char buf[4096];
  auto n = recvSome(p.client, buf, sizeof buf, Clock::now() + 2s);
  ASSERT_TRUE(n.has_value());
  // A read may return fewer than 4096 bytes, so the expected text takes its length from what
  // arrived.
  EXPECT_EQ(std::string(buf, *n), std::string(*n, 'x'));
}

TEST(TcpSocket, ShutdownWakesBlockedReadAndFailsWrites) {
  Pair p;
  connectPair(p);
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    char buf[8];
    [[maybe_unused]] auto n = recvSome(p.server, buf, sizeof buf);
    returned = true;
  });
  // Gives the reader time to enter the read, which has no deadline and so should still be blocked.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  // Shut down, not closed: the descriptor number stays valid while the other thread uses it, and
  // ~Pair closes it later.
  shutdownSocket(p.server);
  reader.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(sendAll(p.server, "x").has_value());  // no SIGPIPE either
}

TEST(TcpSocket, AcceptorStopEndsAccept) {
  auto l = openLoopbackListener(0);
  ASSERT_TRUE(l.has_value());
  auto a = Acceptor::create(*l);
  ASSERT_TRUE(a.has_value());
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    (*a)->stop();
  });
  // No client ever connects, so only the stop from the other thread can end this call.
  auto r = (*a)->accept();
  // Joined before the assertions: an early return that destroyed a joinable thread would terminate
  // the program.
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::kCanceled);
  EXPECT_FALSE((*a)->accept().has_value());  // and stays stopped
}

TEST(HangupWatcher, FiresOnceWhenPeerCloses) {
  auto w = HangupWatcher::create();
  ASSERT_TRUE(w.has_value());
  Pair p;
  connectPair(p);
  // Atomic because the callback may run on another thread while this one polls.
  std::atomic<int> fired{0};
  uint64_t id = (*w)->watch(p.server, [&] { ++fired; });
  ASSERT_NE(id, 0u);
  // Data from the peer is not a hang-up.
  ASSERT_TRUE(sendAll(p.client, "GET / HTTP/1.1\r\n\r\n").has_value());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired, 0);
  // The loop below waits up to 2 s while the test allows 500 ms, so a late callback can be told
  // from a missing one.
  auto t0 = Clock::now();
  closeSocket(p.client);
  p.client = -1;
  while (fired == 0 && Clock::now() - t0 < 2s) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired, 1);
  EXPECT_LT(Clock::now() - t0, 500ms);
  // The hang-up condition lasts as long as the socket does, so a watcher that kept looking at it
  // would fire again in this pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired, 1);
  (*w)->unwatch(id);  // after firing: harmless
}

TEST(HangupWatcher, UnwatchedSocketNeverFires) {
  auto w = HangupWatcher::create();
  ASSERT_TRUE(w.has_value());
  Pair p;
  connectPair(p);
  std::atomic<int> fired{0};
  uint64_t id = (*w)->watch(p.server, [&] { ++fired; });
  (*w)->unwatch(id);
  closeSocket(p.client);
  p.client = -1;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired, 0);
}

using namespace std::chrono_literals;

// A connected pair without ports or a listener: the tests look at fd_[0], and fd_[1] plays the
// peer.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd_), 0); }
  void TearDown() override {
    if (fd_[0] >= 0) ::close(fd_[0]);
    if (fd_[1] >= 0) ::close(fd_[1]);
  }
  void closePeer() {
    ::close(fd_[1]);
    // TearDown would otherwise close the number again, when it may already belong to another
    // descriptor.
    fd_[1] = -1;
  }
  int fd_[2] = {-1, -1};
};

TEST_F(SocketPair, PendingDataIsNotAClosedPeer) {
  EXPECT_FALSE(isPeerClosed(fd_[0]));
  EXPECT_FALSE(waitSocketReadable(fd_[0], 10ms));
  ASSERT_EQ(socketWrite(fd_[1], "abc", 3, 1s), 3);
  EXPECT_TRUE(waitSocketReadable(fd_[0], 1s));
  // Readable but not closed. The read below still gets all three bytes, so neither check consumed
  // any.
  EXPECT_FALSE(isPeerClosed(fd_[0]));
  char buf[8];
  EXPECT_EQ(socketRead(fd_[0], buf, sizeof buf, 1s), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(SocketPair, NoticesThePeerClosing) {
  closePeer();
  EXPECT_TRUE(isPeerClosed(fd_[0]));
  char buf[4];
  // 0 is the end of the stream; a timeout gives -1, as in ReadTimesOutWhenNothingArrives.
  EXPECT_EQ(socketRead(fd_[0], buf, sizeof buf, 1s), 0);
}

TEST_F(SocketPair, WritingToAClosedPeerFailsWithoutSignal) {
  closePeer();
  // A SIGPIPE would end the test binary; the write must fail quietly instead.
  EXPECT_EQ(socketWrite(fd_[0], "x", 1, 1s), -1);
}

TEST_F(SocketPair, ReadTimesOutWhenNothingArrives) {
  char buf[4];
  EXPECT_EQ(socketRead(fd_[0], buf, sizeof buf, 20ms), -1);
}

TEST_F(SocketPair, ShutdownWakesAReader) {
  // Ends the stream while leaving the descriptor open for TearDown to close.
  shutdownSocket(fd_[1]);
  EXPECT_TRUE(isPeerClosed(fd_[0]));
}

TEST(Listen, PortZeroPicksAFreeLoopbackPort) {
  auto fd = listen(0);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  EXPECT_GT(localPort(*fd), 0);
  closeSocket(*fd);
}

TEST(Listen, TakenPortFallsBackToAFreeOne) {
  auto first = listen(0);
  ASSERT_TRUE(first.has_value());
  int taken = localPort(*first);
  // The first listener is still open here, so its port really is in use.
  auto second = listen(taken);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(localPort(*second), taken);
  EXPECT_GT(localPort(*second), 0);
  closeSocket(*second);
  closeSocket(*first);
}

TEST(Listen, FreePortIsUsedAsAsked) {
  // Lets the kernel name a free port, then gives it back so that the same number can be asked for.
  auto probe = listen(0);
  ASSERT_TRUE(probe.has_value());
  int port = localPort(*probe);
  closeSocket(*probe);
  auto fd = listen(port);
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(localPort(*fd), port);
  closeSocket(*fd);
}

TEST(Listen, OutOfRangeAndNegativePortsFallBack) {
  // The values just outside 0 to 65535, and one too big for 32 signed bits. Cut to 16 bits,
  // 3000000000 would become 24064 and look like a valid port.
  for (int64_t p : {int64_t{-1}, int64_t{65536}, int64_t{3000000000}}) {
    SCOPED_TRACE(p);
    auto fd = listen(p);
    ASSERT_TRUE(fd.has_value());
    EXPECT_GT(localPort(*fd), 0);
    closeSocket(*fd);
  }
}

TEST(TcpSocket, LoopbackOrUnspecifiedAddresses) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"0.0.0.0", true},
      {"::1", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:2", true},
      {"::ffff:0.0.0.0", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::1%lo", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
      {"localhost", false},
      {"127.1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(isLoopbackOrUnspecified(c.address), c.local);
  }
}

}  // namespace
}  // namespace tavrin
