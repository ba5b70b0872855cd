/*
 * Exercises the socket helpers on a connected Unix socket pair, made anew for each test, with
 * fd_[0] as the end observed and fd_[1] as its peer.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd_), 0); }
  void TearDown() override {
    if (fd_[0] >= 0) ::close(fd_[0]);
    if (fd_[1] >= 0) ::close(fd_[1]);
  }
  void closePeer() {
    ::close(fd_[1]);
    // The -1 keeps TearDown from closing the same number twice.
    fd_[1] = -1;
  }
  int fd_[2] = {-1, -1};
};

TEST_F(SocketPair, PendingDataIsNotAClosedPeer) {
  EXPECT_FALSE(isPeerClosed(fd_[0]));
  EXPECT_FALSE(waitSocketReadable(fd_[0], 10ms));
  ASSERT_EQ(socketWrite(fd_[1], "abc", 3, 1s), 3);
  EXPECT_TRUE(waitSocketReadable(fd_[0], 1s));
  // Waiting bytes make the socket readable just as a closed peer does, so the check must tell the
  // two apart without consuming them: the read below still gets all 3.
  EXPECT_FALSE(isPeerClosed(fd_[0]));
  char buf[8];
  EXPECT_EQ(socketRead(fd_[0], buf, sizeof buf, 1s), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(SocketPair, NoticesThePeerClosing) {
  closePeer();
  EXPECT_TRUE(isPeerClosed(fd_[0]));
  char buf[4];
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
  // Both descriptors stay open here; the shutdown alone must look like a close.
  shutdownSocket(fd_[1]);
  EXPECT_TRUE(isPeerClosed(fd_[0]));
}

}  // namespace
}  // namespace tavrin
