#include "platform/net.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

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
  auto second = listen(taken);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(localPort(*second), taken);
  EXPECT_GT(localPort(*second), 0);
  closeSocket(*second);
  closeSocket(*first);
}

TEST(Listen, FreePortIsUsedAsAsked) {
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
  for (int64_t p : {int64_t{-1}, int64_t{65536}, int64_t{3000000000}}) {
    SCOPED_TRACE(p);
    auto fd = listen(p);
    ASSERT_TRUE(fd.has_value());
    EXPECT_GT(localPort(*fd), 0);
    closeSocket(*fd);
  }
}

}  // namespace
}  // namespace tavrin
