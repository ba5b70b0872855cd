#include "platform/os.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/test_support_internal.h"

namespace tavrin {
namespace {

TEST(Os, NameIsLinux) { EXPECT_EQ(osName(), "Linux"); }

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
