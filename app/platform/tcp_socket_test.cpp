#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/hangup_watch.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected pair over loopback: the client side and the accepted side.
struct Pair {
  std::unique_ptr<Acceptor> acceptor;
  int port = 0;
  int client = -1;
  int server = -1;
  ~Pair() {
    if (client >= 0) closeSocket(client);
    if (server >= 0) closeSocket(server);
  }
};

void connectPair(Pair& p) {
  auto l = openLoopbackListener(0);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  p.port = socketLocalPort(*l);
  ASSERT_GT(p.port, 0);
  auto a = Acceptor::create(*l);
  ASSERT_TRUE(a.has_value());
  p.acceptor = std::move(*a);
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
  while (got.size() < 6) {
    auto n = recvSome(p.server, buf, sizeof buf, Clock::now() + 2s);
    ASSERT_TRUE(n.has_value());
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abcdef");
  auto t0 = Clock::now();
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

TEST(TcpSocket, ShutdownWakesBlockedReadAndFailsWrites) {
  Pair p;
  connectPair(p);
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    char buf[8];
    [[maybe_unused]] auto n = recvSome(p.server, buf, sizeof buf);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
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
  auto r = (*a)->accept();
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
  std::atomic<int> fired{0};
  uint64_t id = (*w)->watch(p.server, [&] { ++fired; });
  ASSERT_NE(id, 0u);
  // Data from the peer is not a hang-up.
  ASSERT_TRUE(sendAll(p.client, "GET / HTTP/1.1\r\n\r\n").has_value());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired, 0);
  auto t0 = Clock::now();
  closeSocket(p.client);
  p.client = -1;
  while (fired == 0 && Clock::now() - t0 < 2s) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired, 1);
  EXPECT_LT(Clock::now() - t0, 500ms);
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

}  // namespace
}  // namespace tavrin
