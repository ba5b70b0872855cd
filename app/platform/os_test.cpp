#include "platform/os.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace tavrin {
namespace {

TEST(Os, NameIsLinux) { EXPECT_EQ(osName(), "Linux"); }

TEST(Os, TheAgentShellIsBash) {
  EXPECT_EQ(agentShell(), Shell::kBash);
  EXPECT_EQ(shellName(agentShell()), "bash");
}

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

}  // namespace
}  // namespace tavrin
