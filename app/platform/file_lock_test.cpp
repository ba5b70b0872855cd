#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

TEST(FileLock, OneHolderAtATimeUntilReleased) {
  TempHome home;
  const std::string path = home.path("tavrin.lock");
  auto first = FileLock::tryLock(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->held());
  // Another open file of the same path, as another process would have.
  auto second = FileLock::tryLock(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is(ErrorCode::kConflict)) << second.error().message();
  first->release();
  EXPECT_FALSE(first->held());
  auto third = FileLock::tryLock(path);
  ASSERT_TRUE(third.has_value()) << third.error().message();
}

// A child started while the lock is held does not keep it once we let go.
TEST(FileLock, ChildrenDoNotInheritIt) {
  TempHome home;
  const std::string path = home.path("tavrin.lock");
  auto held = FileLock::tryLock(path);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  auto child = spawnProcess(SpawnOptions{.argv = {"/bin/sleep", "30"}});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  held->release();
  auto again = FileLock::tryLock(path);
  EXPECT_TRUE(again.has_value()) << again.error().message();
  (*child)->terminate(std::chrono::milliseconds(100));
}

TEST(FileLock, AFolderThatCannotHoldItIsAnError) {
  TempHome home;
  auto r = FileLock::tryLock(home.path("missing/tavrin.lock"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorCode::kNotFound)) << r.error().message();
}

}  // namespace
}  // namespace tavrin
