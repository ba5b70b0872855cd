#include "platform/os.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/test_support_internal.h"

namespace tavrin {
namespace {

TEST(Os, NameIsLinux) { EXPECT_EQ(osName(), "Linux"); }

TEST(Os, OpenFileLimitIsRaisedToTheHardOne) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, 64u);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(openFileLimit(), 64u);
  uint64_t raised = raiseOpenFileLimit();
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max == RLIM_INFINITY ? now.rlim_cur : saved.rlim_max);
  EXPECT_GT(raised, 64u);
  EXPECT_EQ(raised, openFileLimit());
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

using FatalBoxTest = PlatformTest;

TEST_F(FatalBoxTest, WritesToStandardErrorAndTheLog) {
  auto logFile = root() / "tavrin.log";
  setLogFileForTest(logFile.string());
  ::testing::internal::CaptureStderr();
  fatalBox("Tavrin couldn't open a local port: address in use");
  std::string err = ::testing::internal::GetCapturedStderr();
  setLogFileForTest("");
  EXPECT_EQ(err, "Tavrin couldn't open a local port: address in use\n");
  std::string log = slurp(logFile);
  EXPECT_TRUE(log.ends_with(" Tavrin couldn't open a local port: address in use\n")) << log;
}

}  // namespace
}  // namespace tavrin
